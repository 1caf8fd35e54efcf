// Linux backend specifics: how failed I/O completes, when a request reaches
// the kernel, the posted-packet queue's bound, and what pages and clocks are
// made of.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os.h"
#include "support/files.h"
#include "support/linux_proc.h"
#include "support/linux_refusal.h"

namespace kni {
namespace {

using testing::ScratchDir;
using testing::ToNativePath;

constexpr uint32_t kBlock = 4096;

os::File* Open(const std::filesystem::path& path, uint32_t access,
               uint32_t flags) {
  return os::OpenFile(ToNativePath(path).c_str(), access,
                      os::kFileShareRead | os::kFileShareWrite,
                      os::kOpenExisting, flags);
}

// Opens `path` for overlapped reads and writes, unbuffered when `direct`. A
// file system without direct I/O refuses that with EINVAL.
os::File* OpenReadWrite(const std::filesystem::path& path, bool direct) {
  return Open(path, os::kGenericRead | os::kGenericWrite,
              os::kFileFlagOverlapped | os::kFileAttributeNormal |
                  (direct ? os::kFileFlagNoBuffering : 0u));
}

struct Outcome {
  bool ok;
  uint32_t bytes;
  uint32_t error;
  uint32_t entry_bytes;  // Through a port: the dequeued byte count.
};

// Runs one I/O through a port (or without one) and collects its outcome.
Outcome RunOne(os::File* file, bool through_port, bool write, void* buffer,
               uint32_t size, uint64_t offset) {
  Outcome outcome = {false, 99, 0, 99};
  os::Port* port = through_port ? os::CreatePort(file) : nullptr;
  EXPECT_EQ(port != nullptr, through_port) << os::LastError();
  os::Overlapped overlapped = {};
  overlapped.offset = static_cast<uint32_t>(offset);
  overlapped.offset_high = static_cast<uint32_t>(offset >> 32);
  const bool started = write ? os::WriteFile(file, buffer, size, &overlapped)
                             : os::ReadFile(file, buffer, size, &overlapped);
  EXPECT_FALSE(started);
  EXPECT_EQ(os::LastError(), os::kErrorIoPending) << "refused at once";
  if (through_port) {
    os::CompletionEntry entry = {};
    uint32_t removed = 0;
    EXPECT_TRUE(os::DequeueCompletions(port, &entry, 1, &removed, 5000));
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(entry.overlapped, &overlapped);
    outcome.entry_bytes = entry.bytes_transferred;
  }
  outcome.ok =
      os::GetOverlappedResult(file, &overlapped, &outcome.bytes, !through_port);
  outcome.error = outcome.ok ? 0 : os::LastError();
  os::ClosePort(port);
  return outcome;
}

// A failed I/O is accepted, completes with the bytes it moved (none), and its
// errno is what GetOverlappedResult reports.
TEST(PlatformLinuxIoTest, FailedIoCompletesWithItsErrno) {
  ScratchDir dir;
  const auto path = dir / "data.bin";
  testing::MakeFile(path, 4 * kBlock, 0x42);
  auto* pages = static_cast<uint8_t*>(os::AllocatePages(2 * kBlock));
  ASSERT_NE(pages, nullptr);
  struct Case {
    const char* name;
    uint32_t access;
    uint32_t flags;
    bool write;
    uint8_t* buffer;
    uint32_t error;
  };
  const Case kCases[] = {
      {"write on a read-only file", os::kGenericRead, 0x50000080u, true, pages,
       EBADF},
      {"misaligned direct read", os::kGenericRead, 0x70000080u, false,
       pages + 1, EINVAL},
  };
  for (const Case& c : kCases) {
    for (const bool through_port : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << c.name << (through_port ? ", port" : ", no port"));
      os::File* file = Open(path, c.access, c.flags);
      if (file == nullptr && (c.flags & os::kFileFlagNoBuffering) != 0) {
        ASSERT_EQ(os::LastError(), static_cast<uint32_t>(EINVAL));
        continue;  // No O_DIRECT on this file system.
      }
      ASSERT_NE(file, nullptr) << os::LastError();
      const Outcome outcome =
          RunOne(file, through_port, c.write, c.buffer, kBlock, 0);
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.error, c.error);
      EXPECT_EQ(outcome.bytes, 0u);
      if (through_port) {
        EXPECT_EQ(outcome.entry_bytes, 0u);
      }
      os::CloseFile(file);
    }
  }
  os::FreePages(pages);
}

// The first byte of the file, read through a descriptor of the test's own.
uint8_t FirstByte(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  uint8_t byte = 0;
  EXPECT_EQ(::pread(fd, &byte, 1, 0), 1);
  ::close(fd);
  return byte;
}

// A direct write is handed to the kernel by WriteFile itself, so it lands
// while the owner never enters the kernel again; on a ring a buffered one
// waits until the owner's next dequeue hands over the whole batch.
TEST(PlatformLinuxIoTest, DirectRequestsGoAtOnceOthersWithTheNextDequeue) {
  ScratchDir dir;
  const auto path = dir / "data.bin";
  auto* pages = static_cast<uint8_t*>(os::AllocatePages(kBlock));
  ASSERT_NE(pages, nullptr);
  std::memset(pages, 0x5A, kBlock);
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "buffered");
    testing::MakeFile(path, kBlock, 0x00);
    os::File* file = OpenReadWrite(path, direct);
    if (file == nullptr && direct && os::LastError() == EINVAL) {
      continue;  // No O_DIRECT on this file system.
    }
    ASSERT_NE(file, nullptr) << os::LastError();
    os::Port* port = os::CreatePort(file);
    ASSERT_NE(port, nullptr) << os::LastError();
    os::Overlapped overlapped = {};
    EXPECT_FALSE(os::WriteFile(file, pages, kBlock, &overlapped));
    EXPECT_EQ(os::LastError(), os::kErrorIoPending);
    if (direct) {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (FirstByte(path) != 0x5A &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(FirstByte(path), 0x5A) << "not submitted by WriteFile";
    } else if (!testing::IoUringRefusedThroughout()) {
      // Without io_uring the fallback's threads take the request at once.
      EXPECT_EQ(FirstByte(path), 0x00) << "submitted before the dequeue";
    }
    os::CompletionEntry entry = {};
    uint32_t removed = 0;
    EXPECT_TRUE(os::DequeueCompletions(port, &entry, 1, &removed, 5000));
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(entry.bytes_transferred, kBlock);
    EXPECT_EQ(FirstByte(path), 0x5A);
    os::ClosePort(port);
    os::CloseFile(file);
  }
  os::FreePages(pages);
}

// Runs one I/O on a file that may have a port and returns the bytes it moved,
// or UINT32_MAX when it failed.
uint32_t Transfer(os::File* file, os::Port* port, bool write, uint8_t* buffer,
                  uint64_t offset) {
  os::Overlapped overlapped = {};
  overlapped.offset = static_cast<uint32_t>(offset);
  overlapped.offset_high = static_cast<uint32_t>(offset >> 32);
  const bool done = write ? os::WriteFile(file, buffer, kBlock, &overlapped)
                          : os::ReadFile(file, buffer, kBlock, &overlapped);
  if (!done && os::LastError() != os::kErrorIoPending) return UINT32_MAX;
  if (port != nullptr) {
    os::CompletionEntry entry = {};
    uint32_t removed = 0;
    if (!os::DequeueCompletions(port, &entry, 1, &removed, 5000)) {
      return UINT32_MAX;
    }
  }
  uint32_t bytes = 0;
  return os::GetOverlappedResult(file, &overlapped, &bytes, port == nullptr)
             ? bytes
             : UINT32_MAX;
}

// A file's buffers are registered with the ring that serves it, direct or
// buffered, and transfers inside them and beside them move the right bytes
// both ways.
TEST(PlatformLinuxIoTest, TransfersUseTheRegisteredBuffers) {
  ScratchDir dir;
  const auto path = dir / "data.bin";
  auto* pages = static_cast<uint8_t*>(os::AllocatePages(3 * kBlock));
  ASSERT_NE(pages, nullptr);
  for (const bool direct : {true, false}) {
    for (const bool through_port : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (direct ? "direct" : "buffered")
                                        << (through_port ? ", port" : ""));
      // Block b of the file holds the byte b + 1.
      std::vector<uint8_t> expected(4 * kBlock);
      for (size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<uint8_t>(i / kBlock + 1);
      }
      testing::WriteBytes(path, expected);
      os::File* file = OpenReadWrite(path, direct);
      if (file == nullptr && direct && os::LastError() == EINVAL) {
        continue;  // No O_DIRECT on this file system.
      }
      ASSERT_NE(file, nullptr) << os::LastError();
      os::Port* port = through_port ? os::CreatePort(file) : nullptr;
      ASSERT_EQ(port != nullptr, through_port) << os::LastError();
      os::UseBuffers(file, pages, 2 * kBlock);  // The third block is outside.
      if (!testing::IoUringRefusedThroughout()) {
        EXPECT_TRUE(testing::RingHasFixedBuffers(pages, 2 * kBlock));
      }

      for (uint32_t b = 0; b < 3; ++b) {
        uint8_t* buffer = pages + b * kBlock;
        EXPECT_EQ(Transfer(file, port, false, buffer, (b + 1) * kBlock),
                  kBlock);
        EXPECT_EQ(buffer[0], b + 2);
        EXPECT_EQ(buffer[kBlock - 1], b + 2);
      }
      std::memset(pages + kBlock, 0xC1, kBlock);
      std::memset(pages + 2 * kBlock, 0xC2, kBlock);
      EXPECT_EQ(Transfer(file, port, true, pages + kBlock, 0), kBlock);
      EXPECT_EQ(Transfer(file, port, true, pages + 2 * kBlock, 3 * kBlock),
                kBlock);
      os::ClosePort(port);
      os::CloseFile(file);
      std::fill_n(expected.begin(), kBlock, 0xC1);
      std::fill_n(expected.begin() + 3 * kBlock, kBlock, 0xC2);
      EXPECT_EQ(testing::ReadBytes(path), expected);
    }
  }
  os::FreePages(pages);
}

TEST(PlatformLinuxIoTest, ReadAtOrPastTheEndMovesNothingAndSucceeds) {
  ScratchDir dir;
  const auto path = dir / "short.bin";
  testing::MakeFile(path, kBlock);
  std::vector<uint8_t> buffer(kBlock);
  for (const uint64_t offset : {uint64_t{kBlock}, uint64_t{1} << 40}) {
    for (const bool through_port : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << offset << (through_port ? " port" : ""));
      os::File* file = Open(path, os::kGenericRead, 0x50000080u);
      ASSERT_NE(file, nullptr);
      const Outcome outcome =
          RunOne(file, through_port, false, buffer.data(), kBlock, offset);
      EXPECT_TRUE(outcome.ok) << outcome.error;
      EXPECT_EQ(outcome.bytes, 0u);
      os::CloseFile(file);
    }
  }
}

// Every offset is absolute: io_uring would take -1 for the file position, so
// -1 and everything from 2^63 up are refused at once with EINVAL, like the
// negative offsets pread refuses, and nothing is read or written.
TEST(PlatformLinuxIoTest, OffsetsTheKernelWouldReinterpretAreRefused) {
  ScratchDir dir;
  const auto path = dir / "data.bin";
  testing::MakeFile(path, kBlock, 0x42);
  std::vector<uint8_t> buffer(kBlock, 0x17);
  for (const uint64_t offset : {~0ull, 1ull << 63, ~0ull - kBlock + 1}) {
    for (const bool through_port : {true, false}) {
      for (const bool write : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << offset << (through_port ? " port" : " no port")
                     << (write ? " write" : " read"));
        os::File* file =
            Open(path, os::kGenericRead | os::kGenericWrite, 0x50000080u);
        ASSERT_NE(file, nullptr);
        os::Port* port = through_port ? os::CreatePort(file) : nullptr;
        os::Overlapped overlapped = {};
        overlapped.offset = static_cast<uint32_t>(offset);
        overlapped.offset_high = static_cast<uint32_t>(offset >> 32);
        os::SetLastError(0);
        EXPECT_FALSE(
            write ? os::WriteFile(file, buffer.data(), kBlock, &overlapped)
                  : os::ReadFile(file, buffer.data(), kBlock, &overlapped));
        EXPECT_EQ(os::LastError(), static_cast<uint32_t>(EINVAL));
        if (port != nullptr) {
          os::CompletionEntry entry;
          uint32_t removed = 0;
          EXPECT_FALSE(os::DequeueCompletions(port, &entry, 1, &removed, 50));
          EXPECT_EQ(os::LastError(), os::kWaitTimeout) << "nothing started";
        }
        os::ClosePort(port);
        os::CloseFile(file);
      }
    }
  }
  EXPECT_EQ(testing::ReadBytes(path), std::vector<uint8_t>(kBlock, 0x42));
  EXPECT_EQ(buffer, std::vector<uint8_t>(kBlock, 0x17));
}

// A character device may end a transfer early (/dev/zero does with large
// blocks, as read(2) would too); the backend asks for the rest, so every
// block completes in full. Its end (/dev/null) still completes short.
TEST(PlatformLinuxIoTest, CharacterDeviceTransfersCompleteInFull) {
  constexpr uint32_t kLarge = 64u << 20;
  auto* pages = static_cast<uint8_t*>(os::AllocatePages(kLarge));
  ASSERT_NE(pages, nullptr);
  for (const bool through_port : {true, false}) {
    SCOPED_TRACE(through_port ? "port" : "no port");
    os::File* zero = Open("/dev/zero", os::kGenericRead, 0x50000080u);
    ASSERT_NE(zero, nullptr) << os::LastError();
    for (int k = 0; k < 8; ++k) {
      std::memset(pages, 0x55, kLarge);
      const Outcome outcome =
          RunOne(zero, through_port, false, pages, kLarge, 0);
      EXPECT_TRUE(outcome.ok) << outcome.error;
      EXPECT_EQ(outcome.bytes, kLarge);
      if (through_port) {
        EXPECT_EQ(outcome.entry_bytes, kLarge);
      }
      EXPECT_EQ(pages[kLarge - 1], 0);
    }
    os::CloseFile(zero);

    os::File* null = Open("/dev/null", os::kGenericRead, 0x50000080u);
    ASSERT_NE(null, nullptr) << os::LastError();
    const Outcome end = RunOne(null, through_port, false, pages, kBlock, 0);
    EXPECT_TRUE(end.ok) << end.error;
    EXPECT_EQ(end.bytes, 0u);
    os::CloseFile(null);
  }
  os::FreePages(pages);
}

// io_uring waits forever on a FIFO that never had a writer, where read(2)
// reports the end of the file at once: the read completes at once with no
// bytes, on both paths.
TEST(PlatformLinuxIoTest, AFifoWithoutAWriterEndsAtOnce) {
  ScratchDir dir;
  const auto path = dir / "fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  std::vector<uint8_t> buffer(kBlock);
  for (const bool through_port : {true, false}) {
    SCOPED_TRACE(through_port ? "port" : "no port");
    os::File* file = Open(path, os::kGenericRead, 0x50000080u);
    ASSERT_NE(file, nullptr) << os::LastError();
    // A read still waiting after the bound is cancelled, so that a hang fails
    // the test instead of blocking it.
    std::promise<void> finished;
    std::thread watchdog([&file, done = finished.get_future()] {
      if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        os::CancelIoEx(file);
      }
    });
    const Outcome outcome =
        RunOne(file, through_port, false, buffer.data(), kBlock, 0);
    finished.set_value();
    watchdog.join();
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.bytes, 0u);
    if (through_port) {
      EXPECT_EQ(outcome.entry_bytes, 0u);
    }
    os::CloseFile(file);
  }
}

TEST(PlatformLinuxIoTest, CallsWithoutTheirObjectsFailWithEinval) {
  os::Overlapped overlapped = {};
  uint8_t buffer[8];
  uint32_t bytes = 0;
  EXPECT_FALSE(os::ReadFile(nullptr, buffer, 8, &overlapped));
  EXPECT_EQ(os::LastError(), static_cast<uint32_t>(EINVAL));
  EXPECT_FALSE(os::GetOverlappedResult(nullptr, &overlapped, &bytes, true));
  EXPECT_EQ(os::LastError(), static_cast<uint32_t>(EINVAL));
  EXPECT_FALSE(os::CancelIoEx(nullptr));
  EXPECT_EQ(os::LastError(), static_cast<uint32_t>(EINVAL));
  EXPECT_FALSE(os::PostCompletion(nullptr, 1, &overlapped));
  EXPECT_EQ(os::LastError(), static_cast<uint32_t>(EINVAL));
  os::Port* port = os::CreatePort(nullptr);
  ASSERT_NE(port, nullptr);
  os::CompletionEntry entry;
  uint32_t removed = 0;
  EXPECT_FALSE(os::DequeueCompletions(port, &entry, 0, &removed, 0));
  EXPECT_EQ(os::LastError(), static_cast<uint32_t>(EINVAL));
  os::ClosePort(port);
}

// Posted packets live in a bounded queue inside the port: it holds well over
// the 1,024 I/Os a worker keeps in flight, refuses more with EAGAIN, and loses
// nothing.
TEST(PlatformLinuxIoTest, PostedQueueIsBoundedAndLosesNothing) {
  os::Port* port = os::CreatePort(nullptr);
  ASSERT_NE(port, nullptr);
  std::vector<os::Overlapped> overlapped(1 << 16);
  uint32_t posted = 0;
  while (posted < overlapped.size() &&
         os::PostCompletion(port, posted, &overlapped[posted])) {
    ++posted;
  }
  EXPECT_EQ(os::LastError(), static_cast<uint32_t>(EAGAIN));
  EXPECT_GE(posted, 1024u);
  EXPECT_LT(posted, overlapped.size());
  // Drain it, posting one more packet once there is room again, so that the
  // queue goes round.
  std::vector<os::CompletionEntry> entries(100);
  uint32_t next = 0;
  uint32_t removed = 0;
  while (os::DequeueCompletions(port, entries.data(), 100, &removed, 0)) {
    for (uint32_t i = 0; i < removed; ++i, ++next) {
      if (next == posted) {
        ASSERT_EQ(entries[i].overlapped, nullptr);
        ASSERT_EQ(entries[i].bytes_transferred, 7u);
      } else {
        ASSERT_EQ(entries[i].overlapped, &overlapped[next]);
        ASSERT_EQ(entries[i].bytes_transferred, next);
      }
    }
    if (next == 100) {
      ASSERT_TRUE(os::PostCompletion(port, 7, nullptr));
    }
  }
  EXPECT_EQ(os::LastError(), os::kWaitTimeout);
  EXPECT_EQ(next, posted + 1);
  os::ClosePort(port);
}

TEST(PlatformLinuxIoTest, PagesArePageAlignedAndReleasedEntirely) {
  const long page = sysconf(_SC_PAGESIZE);
  for (const uint64_t size : {uint64_t{1}, uint64_t(page) * 3 + 5}) {
    auto* bytes = static_cast<unsigned char*>(os::AllocatePages(size));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % page, 0u);
    unsigned char resident[8];
    ASSERT_EQ(mincore(bytes, page, resident), 0);
    os::FreePages(bytes);
    // Nothing of it stays mapped, nor the page before it.
    errno = 0;
    EXPECT_EQ(mincore(bytes, page, resident), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(mincore(bytes - page, page, resident), -1);
  }
}

// Pages are backed by memory when AllocatePages returns, not at their first
// touch, so a machine without the memory says so there (status 6 in a run)
// instead of bringing the OOM killer later.
TEST(PlatformLinuxIoTest, PagesAreCommittedWhenAllocated) {
  const long page = sysconf(_SC_PAGESIZE);
  for (const uint64_t size : {uint64_t(page), uint64_t{64} << 20}) {
    auto* bytes = static_cast<unsigned char*>(os::AllocatePages(size));
    ASSERT_NE(bytes, nullptr);
    std::vector<unsigned char> resident(size / page);
    ASSERT_EQ(mincore(bytes, size, resident.data()), 0);
    size_t missing = 0;
    for (const unsigned char flags : resident) missing += (flags & 1) == 0;
    EXPECT_EQ(missing, 0u) << "of " << resident.size() << " pages";
    EXPECT_EQ(bytes[size - 1], 0);
    os::FreePages(bytes);
  }
}

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// A counter reading and the CLOCK_MONOTONIC time read right after it, from
// the quickest of a few tries, so that a preemption between them is unlikely.
std::pair<int64_t, int64_t> CounterAndClock() {
  std::pair<int64_t, int64_t> best = {0, 0};
  int64_t narrowest = INT64_MAX;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int64_t before = MonotonicNs();
    const int64_t counter = os::QueryCounter();
    const int64_t after = MonotonicNs();
    if (after - before < narrowest) {
      narrowest = after - before;
      best = {counter, after};
    }
  }
  return best;
}

// The counter runs at the frequency it reports, against CLOCK_MONOTONIC, and
// two measurements of that frequency agree; the tick count is CLOCK_MONOTONIC
// in milliseconds.
TEST(PlatformLinuxIoTest, CounterRunsAtItsFrequencyOnTheMonotonicClock) {
  const int64_t frequency = os::QueryCounterFrequency();
  ASSERT_GT(frequency, 0);
  EXPECT_NEAR(double(os::QueryCounterFrequency()), double(frequency),
              double(frequency) * 1e-4);
  const auto start = CounterAndClock();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto end = CounterAndClock();
  const double counted = double(end.first - start.first) / double(frequency);
  const double elapsed = double(end.second - start.second) / 1e9;
  EXPECT_NEAR(counted, elapsed, 0.002);

  const int64_t expected_ns = MonotonicNs();
  const uint64_t ticks = os::TickCountMs();
  EXPECT_GE(ticks, uint64_t(expected_ns / 1000000));
  EXPECT_LT(ticks - uint64_t(expected_ns / 1000000), 50u);
}

}  // namespace
}  // namespace kni
