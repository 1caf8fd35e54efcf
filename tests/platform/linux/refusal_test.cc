// Where io_uring is refused (a container's seccomp profile, or
// kernel.io_uring_disabled), the Linux backend runs its I/O through the
// fallback and everything keeps working. The cases here check that from a
// child process with a seccomp filter, and, when the whole suite runs with
// io_uring refused (kni_tests_refused), what only the fallback does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "korvane_native_io.h"
#include "platform/os.h"
#include "support/engine_support.h"
#include "support/files.h"
#include "support/linux_refusal.h"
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

TEST(PlatformLinuxRefusal, RefusedIoUringFallsBackAndMeasures) {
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

class PlatformLinuxFallback : public ::testing::Test {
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
TEST_F(PlatformLinuxFallback, ReadsWithAndWithoutDirectIo) {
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

}  // namespace
}  // namespace kni
