// Where io_uring is refused (a container's seccomp profile, or
// kernel.io_uring_disabled), the Linux backend runs its I/O through the
// fallback and everything keeps working. The cases here check that from a
// child process with a seccomp filter, and, when the whole suite runs with
// io_uring refused (kni_tests_refused), what only the fallback does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"
#include "platform/os.h"
#include "support/engine_support.h"
#include "support/files.h"
#include "support/linux_refusal.h"
#include "support/os_thread.h"
#include "support/run_call.h"

namespace kni {
namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = 16;
constexpr uint32_t kBoundMs = 5000;

// Installs the refusal before main when the suite runs as kni_tests_refused,
// so that no thread of the process and no child escapes it.
[[maybe_unused]] const bool kRefusedThroughout = [] {
  const char* value = std::getenv(testing::kKnobVariable);
  if (value == nullptr) return false;
  if (!testing::RefuseIoUring(std::atoi(value))) {
    std::fprintf(stderr, "cannot install the seccomp filter\n");
    std::abort();
  }
  return true;
}();

// Byte i of the test file.
uint8_t PatternAt(uint64_t i) { return static_cast<uint8_t>(i * 7 + i / 251); }

void MakePatternFile(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes(kBlock * kBlocks);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = PatternAt(i);
  testing::WriteBytes(path, bytes);
}

os::File* Open(const std::filesystem::path& path, bool direct) {
  return os::OpenFile(
      testing::ToNativePath(path).c_str(), os::kGenericRead,
      os::kFileShareRead | os::kFileShareWrite, os::kOpenExisting,
      direct ? os::kFileFlagNoBuffering | os::kFileFlagOverlapped
             : os::kFileFlagOverlapped);
}

// Reads blocks 3, 0, 9 and 15 through a port or without one, and checks them
// byte for byte. Returns a description of the first failure, or nullptr.
const char* ReadBlocks(const std::filesystem::path& path, bool direct,
                       bool through_port) {
  os::File* file = Open(path, direct);
  if (file == nullptr) return "open";
  const char* failure = nullptr;
  os::Port* port = through_port ? os::CreatePort(file) : nullptr;
  constexpr uint32_t kPicks[] = {3, 0, 9, 15};
  constexpr uint32_t kReads = std::size(kPicks);
  // Page-aligned, as direct I/O needs.
  auto* buffers =
      static_cast<uint8_t*>(os::AllocatePages(uint64_t{kReads} * kBlock));
  os::Overlapped overlapped[kReads] = {};
  if (through_port && port == nullptr) {
    failure = "port";
  } else if (buffers == nullptr) {
    failure = "buffers";
  }
  for (uint32_t i = 0; failure == nullptr && i < kReads; ++i) {
    const uint64_t offset = uint64_t{kPicks[i]} * kBlock;
    overlapped[i].offset = static_cast<uint32_t>(offset);
    if (os::ReadFile(file, buffers + i * kBlock, kBlock, &overlapped[i]) ||
        os::LastError() != os::kErrorIoPending) {
      failure = "read not accepted";
    } else if (!through_port) {
      uint32_t bytes = 0;
      if (!os::GetOverlappedResult(file, &overlapped[i], &bytes, true) ||
          bytes != kBlock) {
        failure = "port-less result";
      }
    }
  }
  for (uint32_t done = 0;
       failure == nullptr && through_port && done < kReads;) {
    os::CompletionEntry entries[kReads];
    uint32_t removed = 0;
    if (!os::DequeueCompletions(port, entries, kReads, &removed, kBoundMs)) {
      failure = "dequeue";
    }
    for (uint32_t e = 0; failure == nullptr && e < removed; ++e) {
      if (entries[e].bytes_transferred != kBlock || entries[e].internal != 0) {
        failure = "completion";
      }
    }
    done += removed;
  }
  for (uint32_t i = 0; failure == nullptr && i < kReads; ++i) {
    const uint64_t offset = uint64_t{kPicks[i]} * kBlock;
    for (uint32_t b = 0; b < kBlock; ++b) {
      if (buffers[i * kBlock + b] != PatternAt(offset + b)) {
        failure = "data";
        break;
      }
    }
  }
  os::CloseFile(file);
  os::ClosePort(port);
  os::FreePages(buffers);
  return failure;
}

// A whole engine run on the file: every requested read completes.
const char* RunOn(const std::filesystem::path& path, uint32_t flags,
                  uint32_t depth) {
  testing::ContextHolder context;
  testing::RunCall call;
  call.path = testing::ToNativePath(path);
  call.config.flags = flags;
  call.config.queue_depth = depth;
  call.config.logical_sector_size = 512;
  call.ring = testing::Ring(kBlocks);
  call.config.min_bytes = uint64_t{kBlock} * kBlocks * 4;
  call.config.max_bytes = call.config.min_bytes;
  if (call.Run(context.get()) != KORVANE_NATIVE_OK) {
    std::fprintf(stderr, "run: %s\n", call.result.message);
    return "engine run";
  }
  return call.result.operations_completed == kBlocks * 4 ? nullptr
                                                         : "engine run's count";
}

// Runs in the child: returns the number of failed checks, after printing
// each to stderr.
int CheckUnderRefusal(const std::filesystem::path& data, int error) {
  if (!testing::RefuseIoUring(error)) {
    std::fprintf(stderr, "cannot install the seccomp filter\n");
    return 100;
  }
  int failures = 0;
  auto check = [&](const char* failure, const char* what) {
    if (failure != nullptr) {
      std::fprintf(stderr, "failed: %s: %s (last error %u)\n", what, failure,
                   os::LastError());
      ++failures;
    }
  };
  check(ReadBlocks(data, /*direct=*/false, /*through_port=*/true),
        "buffered, port");
  check(ReadBlocks(data, /*direct=*/false, /*through_port=*/false),
        "buffered, no port");
  check(RunOn(data, 0, 8), "queued run");
  check(RunOn(data, 0, 1), "queue-depth-1 run");
  return failures;
}

TEST(PlatformLinuxRefusalTest, RefusedIoUringFallsBackAndMeasures) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::ScratchDir dir;
  const auto data = dir / "data.bin";
  MakePatternFile(data);
  for (const int error : {EPERM, ENOSYS}) {
    SCOPED_TRACE(error);
    EXPECT_EXIT(std::_Exit(CheckUnderRefusal(data, error)),
                ::testing::ExitedWithCode(0), "");
  }
}

class PlatformLinuxFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::IoUringRefusedThroughout()) {
      GTEST_SKIP() << "only where io_uring is refused (kni_tests_refused)";
    }
    MakePatternFile(data_);
  }

  testing::ScratchDir dir_;
  std::filesystem::path data_ = dir_ / "data.bin";
};

// A file opened without direct I/O (the thread pool, and reads served from
// the page cache inline) and one opened with it (kernel AIO), through a port
// and without one, and whole runs on both.
TEST_F(PlatformLinuxFallbackTest, ReadsWithAndWithoutDirectIo) {
  for (const bool direct : {false, true}) {
    for (const bool through_port : {true, false}) {
      SCOPED_TRACE(std::string(direct ? "direct" : "buffered") +
                   (through_port ? ", port" : ", no port"));
      const char* failure = ReadBlocks(data_, direct, through_port);
      EXPECT_EQ(failure, nullptr) << failure << ", error " << os::LastError();
    }
    const uint32_t flags = direct ? KORVANE_FLAG_NATIVE_DIRECT_IO : 0;
    for (const uint32_t depth : {1u, 8u}) {
      SCOPED_TRACE(depth);
      const char* failure = RunOn(data_, flags, depth);
      EXPECT_EQ(failure, nullptr) << failure;
    }
  }
}

// A dequeue that does not wait still collects a finished request, also one
// that kernel AIO holds until it is collected.
TEST_F(PlatformLinuxFallbackTest, ADequeueWithoutWaitCollectsFinishedRequests) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "buffered");
    os::File* file = Open(data_, direct);
    ASSERT_NE(file, nullptr) << os::LastError();
    os::Port* port = os::CreatePort(file);
    ASSERT_NE(port, nullptr) << os::LastError();
    void* buffer = os::AllocatePages(kBlock);
    os::Overlapped overlapped = {};
    EXPECT_FALSE(os::ReadFile(file, buffer, kBlock, &overlapped));
    os::CompletionEntry entry = {};
    uint32_t removed = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (!os::DequeueCompletions(port, &entry, 1, &removed, 0) &&
           std::chrono::steady_clock::now() < deadline) {
      EXPECT_EQ(os::LastError(), os::kWaitTimeout);
    }
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(entry.overlapped, &overlapped);
    EXPECT_EQ(entry.bytes_transferred, kBlock);
    os::CloseFile(file);
    os::ClosePort(port);
    os::FreePages(buffer);
  }
}

// Holds every pool thread that reaches it, between taking a request and
// starting its transfer, until the test opens it.
// Thread-safety: every member may be used from any thread.
class Gate {
 public:
  static void Hold(void* self) {
    auto* gate = static_cast<Gate*>(self);
    std::unique_lock<std::mutex> lock(gate->mutex_);
    ++gate->held_;
    gate->changed_.notify_all();
    gate->changed_.wait(lock, [gate] { return gate->open_; });
  }

  // Whether some thread is held, within the bound.
  bool WaitForOne() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kBoundMs),
                             [this] { return held_ > 0; });
  }

  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

// Writes that a pool thread has taken but not begun, and those still queued
// behind it, complete with the aborted code once a CancelIoEx from another
// thread has come, and none of them writes anything.
TEST_F(PlatformLinuxFallbackTest, CancelReachesRequestsHandedToAThread) {
  fault::ScopedFaults faults;
  Gate gate;
  fault::SetBackendThreadHook(&Gate::Hold, &gate);
  os::File* file = os::OpenFile(testing::ToNativePath(data_).c_str(),
                                os::kGenericRead | os::kGenericWrite,
                                os::kFileShareRead | os::kFileShareWrite,
                                os::kOpenExisting, os::kFileFlagOverlapped);
  ASSERT_NE(file, nullptr) << os::LastError();
  os::Port* port = os::CreatePort(file);
  ASSERT_NE(port, nullptr) << os::LastError();
  constexpr uint32_t kWrites = 8;
  auto* buffers =
      static_cast<uint8_t*>(os::AllocatePages(uint64_t{kWrites} * kBlock));
  ASSERT_NE(buffers, nullptr);
  std::memset(buffers, 0xAB, kWrites * kBlock);
  os::Overlapped overlapped[kWrites] = {};
  for (uint32_t i = 0; i < kWrites; ++i) {
    overlapped[i].offset = i * kBlock;
    EXPECT_FALSE(
        os::WriteFile(file, buffers + i * kBlock, kBlock, &overlapped[i]));
    EXPECT_EQ(os::LastError(), os::kErrorIoPending);
  }
  ASSERT_TRUE(gate.WaitForOne()) << "no pool thread took a write";
  bool cancelled = false;
  testing::OsThread([&] { cancelled = os::CancelIoEx(file); }).Join();
  EXPECT_TRUE(cancelled);
  gate.Open();

  std::vector<int> seen(kWrites, 0);
  uint32_t done = 0;
  while (done < kWrites) {
    os::CompletionEntry entries[kWrites];
    uint32_t removed = 0;
    ASSERT_TRUE(
        os::DequeueCompletions(port, entries, kWrites, &removed, kBoundMs))
        << "after " << done << " completions";
    for (uint32_t e = 0; e < removed; ++e) {
      const int index = static_cast<int>(entries[e].overlapped - overlapped);
      ASSERT_TRUE(index >= 0 && index < static_cast<int>(kWrites));
      ++seen[index];
      EXPECT_EQ(entries[e].internal, os::kErrorOperationAborted);
      EXPECT_EQ(entries[e].bytes_transferred, 0u);
      uint32_t bytes = 99;
      EXPECT_FALSE(
          os::GetOverlappedResult(file, entries[e].overlapped, &bytes, false));
      EXPECT_EQ(os::LastError(), os::kErrorOperationAborted);
      EXPECT_EQ(bytes, 0u);
    }
    done += removed;
  }
  EXPECT_EQ(seen, std::vector<int>(kWrites, 1));
  fault::SetBackendThreadHook(nullptr, nullptr);

  // A write after the cancel is not affected.
  overlapped[0] = {};
  EXPECT_FALSE(os::WriteFile(file, buffers, kBlock, &overlapped[0]));
  os::CompletionEntry entry;
  uint32_t removed = 0;
  ASSERT_TRUE(os::DequeueCompletions(port, &entry, 1, &removed, kBoundMs));
  EXPECT_EQ(entry.internal, 0u);
  EXPECT_EQ(entry.bytes_transferred, kBlock);
  os::CloseFile(file);
  os::ClosePort(port);
  os::FreePages(buffers);

  const std::vector<uint8_t> bytes = testing::ReadBytes(data_);
  ASSERT_EQ(bytes.size(), size_t{kBlock} * kBlocks);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t expected = i < kBlock ? 0xAB : PatternAt(i);
    if (bytes[i] != expected) {
      ADD_FAILURE() << "byte " << i << " changed";
      break;
    }
  }
}

}  // namespace
}  // namespace kni
