// Runs on targets that are not regular files, and runs that ask for more
// memory than the machine has.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>

#include "api/context.h"
#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"
#include "support/engine_support.h"
#include "support/files.h"
#include "support/run_call.h"

namespace kni {
namespace {

using namespace std::chrono_literals;
using testing::ContextHolder;
using testing::RunCall;
using testing::ScratchDir;

struct Path {
  const char* name;
  uint32_t depth;
  const char* short_message;
};
const Path kPaths[] = {
    {"queue depth 1", 1, "Short QD1 overlapped completion"},
    {"completion port", 4, "Short or failed overlapped completion"},
};

// Runs `call` on another thread and waits up to `bound`; a run still going
// then is cancelled, so that a hang fails the test instead of blocking it.
uint32_t RunWithin(RunCall& call, korvane_native_context* context,
                   std::chrono::milliseconds bound, bool* in_time) {
  auto run = std::async(std::launch::async, [&] { return call.Run(context); });
  *in_time = run.wait_for(bound) == std::future_status::ready;
  if (!*in_time) korvane_native_cancel(context);
  return run.get();
}

// A FIFO that never had a writer is at its end at once, as read(2) says:
// the run ends as a short read does, within a bound, instead of waiting.
TEST(DevicesTest, AReadFromAFifoWithoutAWriterEndsAsAShortRead) {
  for (const Path& p : kPaths) {
    SCOPED_TRACE(p.name);
    ScratchDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    ContextHolder context;
    RunCall call;
    call.path = testing::ToNativePath(fifo);
    call.config.flags = 0;
    call.config.queue_depth = p.depth;
    call.ring = testing::Ring(8);
    bool in_time = false;
    EXPECT_EQ(RunWithin(call, context.get(), 5s, &in_time),
              KORVANE_NATIVE_IO_FAILED);
    EXPECT_TRUE(in_time);
    EXPECT_STREQ(call.result.message, p.short_message);
    EXPECT_EQ(call.result.os_error, 0u);
    EXPECT_EQ(call.result.operations_completed, 0u);
    EXPECT_EQ(context.get()->handle_count, 0u);
  }
}

// /dev/zero ends large transfers early now and then, where read(2) would
// simply be called again: every block completes in full, run after run.
TEST(DevicesTest, ACharacterDeviceDeliversWholeBlocks) {
  for (const Path& p : kPaths) {
    for (const uint32_t block : {16u << 20, 64u << 20}) {
      SCOPED_TRACE(std::string(p.name) + ", block " + std::to_string(block));
      ContextHolder context;
      RunCall call;
      call.path = testing::ToNativePath("/dev/zero");
      call.config.flags = 0;
      call.config.block_size = block;
      call.config.queue_depth = p.depth;
      call.ring = testing::Ring(12, 0);
      for (int run = 0; run < 4; ++run) {
        ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK)
            << "run " << run << ": " << call.result.message;
        EXPECT_EQ(call.result.bytes_transferred, uint64_t{12} * block);
      }
    }
  }
}

// The end of a character device is an end like any other: /dev/null gives
// no bytes, and the run fails as a short read.
TEST(DevicesTest, TheEndOfACharacterDeviceIsAShortRead) {
  for (const Path& p : kPaths) {
    SCOPED_TRACE(p.name);
    ContextHolder context;
    RunCall call;
    call.path = testing::ToNativePath("/dev/null");
    call.config.flags = 0;
    call.config.queue_depth = p.depth;
    call.ring = testing::Ring(4);
    EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_IO_FAILED);
    EXPECT_STREQ(call.result.message, p.short_message);
    EXPECT_EQ(call.result.os_error, 0u);
  }
}

uint64_t MeminfoBytes(const std::string& name) {
  std::ifstream meminfo("/proc/meminfo");
  std::string field;
  uint64_t kilobytes = 0;
  std::string unit;
  while (meminfo >> field >> kilobytes) {
    std::getline(meminfo, unit);
    if (field == name + ":") return kilobytes * 1024;
  }
  return 0;
}

// Buffers nearly the size of the machine's memory are committed before the
// barrier, so the run fails at once with status 6 rather than reporting
// success (the null target never touches them) or meeting the OOM killer.
// The size stays below what the kernel refuses outright for one mapping.
TEST(DevicesTest, BuffersTheMachineCannotBackFailWithOutOfMemory) {
  fault::ScopedFaults faults;
  constexpr uint64_t kBlock = 64u << 20;
  const uint64_t total = MeminfoBytes("MemTotal");
  ASSERT_GT(total, 0u);
  const uint64_t depth = (total - kBlock) / kBlock;
  if (depth > 1024) GTEST_SKIP() << "more memory than 1024 blocks of 64 MiB";
  ContextHolder context;
  const int64_t pages = fault::LivePages();
  RunCall call;
  call.config.block_size = kBlock;
  call.config.queue_depth = static_cast<uint32_t>(depth);
  call.ring = testing::Ring(depth, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_OUT_OF_MEMORY);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_STREQ(call.result.message, "Native buffer allocation failed");
  EXPECT_EQ(call.result.os_error, 0u);
  EXPECT_EQ(call.workers[0].queue_depth, depth);
  EXPECT_EQ(call.result.operations_submitted, 0u);
  EXPECT_EQ(fault::LivePages(), pages);

  call.config.queue_depth = 4;
  EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK) << call.result.message;
}

}  // namespace
}  // namespace kni
