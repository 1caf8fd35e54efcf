// Completion ports of the platform layer: posted packets, reads and writes
// that complete through a port, and I/O on a file without a port that the
// issuing thread waits for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "support/elapsed.h"
#include "support/files.h"
#include "support/os_thread.h"

namespace kni {
namespace {

using namespace std::chrono_literals;
using Clock = testing::SteadyClock;
using testing::MillisecondsSince;
using testing::OsThread;
using testing::ScratchDir;

// Exercises the port calls from both ends: packets go in through PostCompletion or through file
// I/O, and come out through DequeueCompletions, where the address of the OVERLAPPED tells which
// request finished. Files hold a computed byte pattern, so data read can be checked against its
// offset without keeping a copy. Without a port, GetOverlappedResult does the waiting instead. In
// either case the OVERLAPPED and the buffer have to stay in place until the completion has been
// collected. Waits are bounded, so a lost completion fails a test rather than hanging it.
constexpr uint32_t kBoundMs = 5000;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kFlagWord = 0x50000080u;  // What a plain read run uses.

os::File* Open(const std::filesystem::path& path, bool write) {
  return os::OpenFile(
      testing::ToNativePath(path).c_str(),
      write ? os::kGenericRead | os::kGenericWrite : os::kGenericRead,
      os::kFileShareRead | os::kFileShareWrite, os::kOpenExisting, kFlagWord);
}

// Splits a 64-bit file offset into the two 32-bit words of an OVERLAPPED and zeroes the other
// fields. For 5 GiB + 12288 the high word is 1 and the low word is 1073754112.
os::Overlapped AtOffset(uint64_t offset) {
  os::Overlapped overlapped = {};
  overlapped.offset = static_cast<uint32_t>(offset);
  overlapped.offset_high = static_cast<uint32_t>(offset >> 32);
  return overlapped;
}

// True when a ReadFile or WriteFile result means "accepted".
bool Accepted(bool result) {
  // The error code is read only after a false result, and it must still be the one the I/O call
  // set, so pass the call itself as the argument and make no other platform call in between.
  return result || os::LastError() == os::kErrorIoPending;
}

// Byte i of the test files: distinct for every 512-byte sector.
uint8_t PatternByte(uint64_t i) {
  // The sum wraps to 8 bits. Sector 0 starts with 1, sector 1 with 8, and offset 4096 (sector 8)
  // gives 8 * 7 + 0 + 1 = 57. Since 7 is odd, the starting values repeat only after 256 sectors,
  // and the 64 KiB test file has 128.
  return static_cast<uint8_t>((i / 512) * 7 + (i % 512) + 1);
}

std::vector<uint8_t> Pattern(uint64_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint64_t i = 0; i < size; ++i) bytes[i] = PatternByte(i);
  return bytes;
}

// Waits up to kBoundMs in total for `wanted` completions from the port.
std::vector<os::CompletionEntry> DequeueAll(os::Port* port, size_t wanted,
                                            uint32_t batch = 16) {
  // May return fewer entries than wanted once the time is up, or more if a batch brings extra
  // ones, so callers check the size or count what they saw.
  std::vector<os::CompletionEntry> all;
  std::vector<os::CompletionEntry> entries(batch);
  const auto start = Clock::now();
  while (all.size() < wanted && MillisecondsSince(start) < kBoundMs) {
    uint32_t removed = 0;
    // Waits in slices of 100 ms so that the total bound is looked at again between calls; the last
    // slice can run past it by that much.
    if (os::DequeueCompletions(port, entries.data(), batch, &removed, 100)) {
      all.insert(all.end(), entries.begin(), entries.begin() + removed);
    } else {
      // An empty slice is normal while I/O is pending, but a failure for another reason is
      // reported. The loop goes on either way.
      EXPECT_EQ(os::LastError(), os::kWaitTimeout);
    }
  }
  return all;
}

// Holds one AllocatePages block for the length of a scope, which gives the I/O page-aligned
// memory. A test must have collected its completions before the buffer goes out of scope, because
// the destructor releases the pages.
class Buffer {
 public:
  explicit Buffer(uint64_t size)
      : bytes_(static_cast<uint8_t*>(os::AllocatePages(size))) {
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // allocation is recorded here and the test carries on.
    EXPECT_NE(bytes_, nullptr);
  }
  ~Buffer() { os::FreePages(bytes_); }
  uint8_t* get() const { return bytes_; }

 private:
  uint8_t* bytes_;
};

TEST(PlatformPortTest, PostedPacketComesBackWithItsByteCountAndOverlapped) {
  os::Port* port = os::CreatePort(nullptr);
  ASSERT_NE(port, nullptr) << os::LastError();
  os::Overlapped overlapped = {};
  ASSERT_TRUE(os::PostCompletion(port, 4096, &overlapped));
  os::CompletionEntry entries[4] = {};
  // Starts at a value the call should never report, so a count left unwritten is noticed.
  uint32_t removed = 99;
  ASSERT_TRUE(os::DequeueCompletions(port, entries, 4, &removed, kBoundMs))
      << os::LastError();
  ASSERT_EQ(removed, 1u);
  EXPECT_EQ(entries[0].overlapped, &overlapped);
  EXPECT_EQ(entries[0].bytes_transferred, 4096u);
  // PostCompletion takes no key, so a posted packet reports zero.
  EXPECT_EQ(entries[0].completion_key, 0u);
  os::ClosePort(port);
}

// Six packets go in and the array holds three, so the first two calls each fill it and the third
// finds nothing. Byte counts 100 to 104 identify the first five, and 7 marks the one without an
// OVERLAPPED.
TEST(PlatformPortTest, PostedPacketsComeOutInOrderAndInBatchesOfTheLimit) {
  os::Port* port = os::CreatePort(nullptr);
  ASSERT_NE(port, nullptr);
  os::Overlapped overlapped[5] = {};
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(os::PostCompletion(port, 100 + i, &overlapped[i]));
  }
  ASSERT_TRUE(os::PostCompletion(port, 7, nullptr));  // No OVERLAPPED at all.
  os::CompletionEntry entries[3] = {};
  uint32_t removed = 0;
  // With a timeout of 0 the call can only return what is already queued, so this also shows that
  // posted packets are available at once.
  ASSERT_TRUE(os::DequeueCompletions(port, entries, 3, &removed, 0));
  ASSERT_EQ(removed, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].overlapped, &overlapped[i]);
    EXPECT_EQ(entries[i].bytes_transferred, 100 + i);
  }
  ASSERT_TRUE(os::DequeueCompletions(port, entries, 3, &removed, 0));
  ASSERT_EQ(removed, 3u);
  EXPECT_EQ(entries[0].overlapped, &overlapped[3]);
  EXPECT_EQ(entries[1].overlapped, &overlapped[4]);
  EXPECT_EQ(entries[2].overlapped, nullptr);
  EXPECT_EQ(entries[2].bytes_transferred, 7u);
  EXPECT_FALSE(os::DequeueCompletions(port, entries, 3, &removed, 0));
  EXPECT_EQ(os::LastError(), os::kWaitTimeout);
  // The count was 3 after the previous call, so the timeout itself must have set it to zero.
  EXPECT_EQ(removed, 0u);
  os::ClosePort(port);
}

// An empty port, with and without a file, times out after about the time
// asked for.
TEST(PlatformPortTest, DequeueOnAnEmptyPortTimesOut) {
  ScratchDir dir;
  const auto path = dir / "idle.bin";
  testing::MakeFile(path, kBlock);
  os::File* file = Open(path, false);
  ASSERT_NE(file, nullptr);
  for (const bool with_file : {false, true}) {
    SCOPED_TRACE(with_file ? "port with a file" : "port without a file");
    os::Port* port = os::CreatePort(with_file ? file : nullptr);
    ASSERT_NE(port, nullptr) << os::LastError();
    os::CompletionEntry entry = {};
    uint32_t removed = 5;
    const auto start = Clock::now();
    EXPECT_FALSE(os::DequeueCompletions(port, &entry, 1, &removed, 100));
    const int64_t elapsed = MillisecondsSince(start);
    EXPECT_EQ(os::LastError(), os::kWaitTimeout);
    EXPECT_EQ(removed, 0u);
    // Leaves 20 ms of slack below the requested 100 ms for timer granularity, while still catching
    // a call that returns without waiting.
    EXPECT_GE(elapsed, 80);
    EXPECT_LT(elapsed, kBoundMs);
    // A zero timeout only looks.
    EXPECT_FALSE(os::DequeueCompletions(port, &entry, 1, &removed, 0));
    EXPECT_EQ(os::LastError(), os::kWaitTimeout);
    os::ClosePort(port);
  }
  os::CloseFile(file);
}

TEST(PlatformPortTest, PacketPostedByAnotherThreadWakesTheDequeuer) {
  os::Port* port = os::CreatePort(nullptr);
  ASSERT_NE(port, nullptr);
  os::Overlapped overlapped = {};
  OsThread poster([&] {
    // The delay makes it likely that the main thread is already blocked in the dequeue when the
    // packet arrives.
    std::this_thread::sleep_for(100ms);
    os::PostCompletion(port, 512, &overlapped);
  });
  os::CompletionEntry entry = {};
  uint32_t removed = 0;
  const auto start = Clock::now();
  // The timeout is 20 s but the check below allows only 5 s, so a dequeuer that is not woken and
  // finds the packet only when its wait runs out still fails.
  ASSERT_TRUE(os::DequeueCompletions(port, &entry, 1, &removed, 4 * kBoundMs))
      << os::LastError();
  EXPECT_LT(MillisecondsSince(start), kBoundMs);
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(entry.overlapped, &overlapped);
  EXPECT_EQ(entry.bytes_transferred, 512u);
  poster.Join();
  os::ClosePort(port);
}

TEST(PlatformPortTest, PacketsFromManyPostersEachArriveOnce) {
  constexpr int kPosters = 4;
  constexpr int kEach = 250;
  os::Port* port = os::CreatePort(nullptr);
  ASSERT_NE(port, nullptr);
  std::vector<os::Overlapped> overlapped(kPosters * kEach);
  std::atomic<int> failed_posts{0};
  std::vector<int> seen(overlapped.size(), 0);
  {
    std::vector<std::unique_ptr<OsThread>> posters;
    for (int t = 0; t < kPosters; ++t) {
      posters.push_back(std::make_unique<OsThread>([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Gives each packet a unique number that serves as both its byte count and its place in
          // the vector: poster 2, packet 10 is 2 * 250 + 10 = 510. The dequeued entry must agree
          // on both.
          const int index = t * kEach + i;
          if (!os::PostCompletion(port, index, &overlapped[index])) {
            failed_posts.fetch_add(1);
          }
        }
      }));
    }
    // Dequeues while the posters are still running, so posting and removing overlap.
    for (const os::CompletionEntry& entry :
         DequeueAll(port, overlapped.size(), 64)) {
      // The vector is never resized after its addresses were posted, so subtracting its start
      // gives the index. A pointer before the start becomes a huge unsigned value and fails the
      // range check instead of indexing seen.
      const auto index = static_cast<size_t>(entry.overlapped - &overlapped[0]);
      ASSERT_LT(index, overlapped.size());
      EXPECT_EQ(entry.bytes_transferred, index);
      ++seen[index];
    }
  }
  EXPECT_EQ(failed_posts.load(), 0);
  EXPECT_TRUE(
      std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
  os::ClosePort(port);
}

// Googletest builds a new fixture for each test and SetUp rewrites the file, so tests may
// overwrite or resize it without affecting one another.
class PlatformPortIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "data.bin";
    testing::WriteBytes(path_, Pattern(kFileSize));
  }

  static constexpr uint64_t kFileSize = 64 * 1024;
  ScratchDir dir_;
  std::filesystem::path path_;
};

TEST_F(PlatformPortIoTest, WriteAndReadAtAnOffsetCompleteThroughThePort) {
  constexpr uint64_t kOffset = 8192;
  os::File* file = Open(path_, /*write=*/true);
  ASSERT_NE(file, nullptr) << os::LastError();
  os::Port* port = os::CreatePort(file);
  ASSERT_NE(port, nullptr) << os::LastError();
  Buffer buffer(kBlock);
  std::memset(buffer.get(), 0xC3, kBlock);

  os::Overlapped write = AtOffset(kOffset);
  ASSERT_TRUE(Accepted(os::WriteFile(file, buffer.get(), kBlock, &write)))
      << os::LastError();
  std::vector<os::CompletionEntry> done = DequeueAll(port, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].overlapped, &write);
  EXPECT_EQ(done[0].bytes_transferred, kBlock);
  uint32_t bytes = 0;
  // The completion was already dequeued, so the result must be available without waiting.
  EXPECT_TRUE(os::GetOverlappedResult(file, &write, &bytes, false));
  EXPECT_EQ(bytes, kBlock);

  // Wipes the written bytes, so finding 0xC3 again proves that the read delivered them.
  std::memset(buffer.get(), 0, kBlock);
  os::Overlapped read = AtOffset(kOffset);
  ASSERT_TRUE(Accepted(os::ReadFile(file, buffer.get(), kBlock, &read)));
  done = DequeueAll(port, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].overlapped, &read);
  EXPECT_EQ(done[0].bytes_transferred, kBlock);
  EXPECT_TRUE(std::all_of(buffer.get(), buffer.get() + kBlock,
                          [](uint8_t b) { return b == 0xC3; }));
  os::CloseFile(file);
  os::ClosePort(port);

  // Only the written block changed.
  const std::vector<uint8_t> bytes_now = testing::ReadBytes(path_);
  ASSERT_EQ(bytes_now.size(), kFileSize);
  for (uint64_t i = 0; i < kFileSize; ++i) {
    const bool written = i >= kOffset && i < kOffset + kBlock;
    ASSERT_EQ(bytes_now[i], written ? 0xC3 : PatternByte(i)) << "byte " << i;
  }
}

TEST_F(PlatformPortIoTest, ManyReadsInFlightEachCompleteOnce) {
  constexpr uint32_t kReads = 64;
  constexpr uint32_t kSize = 512;
  os::File* file = Open(path_, false);
  ASSERT_NE(file, nullptr);
  os::Port* port = os::CreatePort(file);
  ASSERT_NE(port, nullptr) << os::LastError();
  Buffer buffers(kReads * kSize);
  std::vector<os::Overlapped> overlapped(kReads);
  for (uint32_t i = 0; i < kReads; ++i) {
    // Every other sector, from the end backwards.
    overlapped[i] = AtOffset(uint64_t{kReads - 1 - i} * 2 * kSize);
    ASSERT_TRUE(Accepted(
        os::ReadFile(file, buffers.get() + i * kSize, kSize, &overlapped[i])))
        << "read " << i << ": " << os::LastError();
  }
  std::vector<int> seen(kReads, 0);
  for (const os::CompletionEntry& entry : DequeueAll(port, kReads)) {
    const auto i = static_cast<size_t>(entry.overlapped - &overlapped[0]);
    ASSERT_LT(i, kReads);
    ++seen[i];
    EXPECT_EQ(entry.bytes_transferred, kSize);
    // Recomputes the offset from the index, since completions may arrive in any order. It must
    // stay the same formula as in the issuing loop.
    const uint64_t offset = uint64_t{kReads - 1 - i} * 2 * kSize;
    EXPECT_EQ(buffers.get()[i * kSize], PatternByte(offset));
    EXPECT_EQ(buffers.get()[i * kSize + kSize - 1],
              PatternByte(offset + kSize - 1));
  }
  EXPECT_TRUE(
      std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
  os::CloseFile(file);
  os::ClosePort(port);
}

TEST_F(PlatformPortIoTest, UpperOffsetWordReachesPastFourGibibytes) {
  const uint64_t kFar = (uint64_t{5} << 30) + 3 * kBlock;
  // Growing the file fills the new range with zeros, which the last check of this test depends on.
  std::filesystem::resize_file(path_, kFar + kBlock);
  os::File* file = Open(path_, true);
  ASSERT_NE(file, nullptr);
  os::Port* port = os::CreatePort(file);
  ASSERT_NE(port, nullptr);
  Buffer buffer(kBlock);
  std::memset(buffer.get(), 0x3C, kBlock);
  os::Overlapped write = AtOffset(kFar);
  ASSERT_TRUE(Accepted(os::WriteFile(file, buffer.get(), kBlock, &write)));
  std::vector<os::CompletionEntry> done = DequeueAll(port, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].bytes_transferred, kBlock);
  os::CloseFile(file);
  os::ClosePort(port);

  std::ifstream in(path_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(kFar));
  char bytes[2] = {};
  in.read(bytes, 1);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x3C);
  // Cutting kFar to 32 bits gives 1 GiB + 12288, where the block would land if the upper word were
  // ignored. If this read failed, bytes[0] would keep 0x3C and the check would fail too.
  in.seekg(static_cast<std::streamoff>(kFar & 0xFFFFFFFFu));
  in.read(bytes, 1);
  EXPECT_EQ(bytes[0], 0) << "the write landed at the low 32 bits only";
}

// A short read at the end of the file succeeds with the bytes that were
// there, through a port and on a file without a port.
TEST_F(PlatformPortIoTest, ShortReadAtTheEndOfTheFileReportsItsCount) {
  constexpr uint64_t kShortSize = 6000;
  std::filesystem::resize_file(path_, kShortSize);
  for (const bool through_port : {true, false}) {
    SCOPED_TRACE(through_port ? "port" : "no port");
    os::File* file = Open(path_, false);
    ASSERT_NE(file, nullptr);
    os::Port* port = through_port ? os::CreatePort(file) : nullptr;
    if (through_port) {
      ASSERT_NE(port, nullptr);
    }
    Buffer buffer(kBlock);
    // Asks for 4096 bytes at offset 4096 of a 6000-byte file, so only 6000 - 4096 = 1904 can be
    // delivered.
    os::Overlapped read = AtOffset(kBlock);
    ASSERT_TRUE(Accepted(os::ReadFile(file, buffer.get(), kBlock, &read)));
    uint32_t bytes = 0;
    if (through_port) {
      std::vector<os::CompletionEntry> done = DequeueAll(port, 1);
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].bytes_transferred, kShortSize - kBlock);
      EXPECT_TRUE(os::GetOverlappedResult(file, &read, &bytes, false))
          << os::LastError();
    } else {
      // Nothing has waited for the read on this path, so the call has to wait itself, unlike the
      // port path, where the dequeue already did.
      EXPECT_TRUE(os::GetOverlappedResult(file, &read, &bytes, true))
          << os::LastError();
    }
    EXPECT_EQ(bytes, kShortSize - kBlock);
    EXPECT_EQ(buffer.get()[0], PatternByte(kBlock));
    os::CloseFile(file);
    os::ClosePort(port);
  }
}

// The queue-depth-1 pattern: one OVERLAPPED reused for I/O after I/O, each
// waited for by the issuing thread.
TEST_F(PlatformPortIoTest, FileWithoutPortRunsOneIoAfterAnother) {
  os::File* file = Open(path_, true);
  ASSERT_NE(file, nullptr);
  Buffer buffer(kBlock);
  os::Overlapped overlapped = {};
  constexpr uint64_t kBlocks = kFileSize / kBlock;
  // Runs 48 rounds over 16 blocks: 0 to 15 read the pattern, 16 to 31 overwrite each block with
  // its round number, and 32 to 47 read that back.
  for (uint64_t round = 0; round < 3 * kBlocks; ++round) {
    const uint64_t offset = (round % kBlocks) * kBlock;
    const bool write = round >= kBlocks && round < 2 * kBlocks;
    // Resetting the OVERLAPPED is allowed only because the previous round waited for its I/O to
    // finish.
    overlapped = AtOffset(offset);
    if (write) std::memset(buffer.get(), static_cast<int>(round), kBlock);
    const bool started =
        write ? os::WriteFile(file, buffer.get(), kBlock, &overlapped)
              : os::ReadFile(file, buffer.get(), kBlock, &overlapped);
    ASSERT_TRUE(Accepted(started)) << "round " << round;
    uint32_t bytes = 0;
    ASSERT_TRUE(os::GetOverlappedResult(file, &overlapped, &bytes, true))
        << "round " << round << ": " << os::LastError();
    ASSERT_EQ(bytes, kBlock);
    if (round < kBlocks) {
      ASSERT_EQ(buffer.get()[1], PatternByte(offset + 1));
    } else if (round >= 2 * kBlocks) {
      // The block was written 16 rounds earlier: round 35 reads block 3, which round 19 filled
      // with 19.
      ASSERT_EQ(buffer.get()[1], static_cast<uint8_t>(round - kBlocks));
    }
  }
  os::CloseFile(file);
}

}  // namespace
}  // namespace kni
