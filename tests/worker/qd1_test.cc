// The queue-depth-1 path: a single worker on a file, one I/O at a time.
#include <gtest/gtest.h>

#include <vector>

#include "api/context.h"
#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"
#include "support/engine_support.h"
#include "support/files.h"
#include "support/run_call.h"

namespace kni {
namespace {

using fault::Call;
using testing::ContextHolder;
using testing::RunCall;
using testing::ScratchDir;

constexpr uint32_t kBlock = 4096;

// Ring entries are byte offsets into the file created here. The 16 latency slots start at -1.0,
// which no measured time can be, so a test can tell which slots the run wrote.
RunCall QueueDepthOneRun(const ScratchDir& dir, uint64_t file_bytes,
                         std::vector<uint64_t> ring) {
  const auto path = dir / "target";
  testing::MakeFile(path, file_bytes);
  RunCall call;
  call.path = testing::ToNativePath(path);
  call.config.flags = KORVANE_FLAG_NATIVE_LATENCY_SAMPLES;
  call.config.queue_depth = 1;
  call.ring = std::move(ring);
  call.latencies.assign(16, -1.0);
  call.latency_array = true;
  return call;
}

TEST(QueueDepthOneTest, ABoundedRunWaitsForEachIo) {
  fault::ScopedFaults faults;
  ScratchDir dir;
  ContextHolder context;
  // Offsets are out of order and 0 appears twice; each entry still counts as its own operation,
  // which makes five.
  RunCall call =
      QueueDepthOneRun(dir, 8 * kBlock, {0, kBlock, 4 * kBlock, 2 * kBlock, 0});
  // Pages may already have been allocated before the run, so the check below uses the difference.
  const uint64_t allocations = fault::Calls(Call::kAllocatePages);
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK) << call.result.message;
  EXPECT_EQ(call.result.operations_submitted, 5u);
  EXPECT_EQ(call.result.operations_completed, 5u);
  EXPECT_EQ(call.workers[0].latency_clock_mode, 2u);
  EXPECT_EQ(call.workers[0].latency_samples_stored, 5u);
  // No completion port and no completion-entry array on this path.
  EXPECT_EQ(fault::Calls(Call::kCreatePort), 0u);
  EXPECT_EQ(fault::Calls(Call::kDequeueCompletions), 0u);
  EXPECT_EQ(fault::Calls(Call::kAllocatePages) - allocations, 2u);
  for (int k = 0; k < 5; ++k) EXPECT_GT(call.latencies[k], 0.0);
  // The slot after the fifth sample must still hold its initial value, so the run stored nothing
  // past its own operations.
  EXPECT_EQ(call.latencies[5], -1.0);
}

// A single entry gives the worker a share of 1, which cuts the requested depth of 64 to 1. The
// path is chosen from that reduced depth.
TEST(QueueDepthOneTest, AOneEntryRingTakesThisPathAtAnyDepth) {
  fault::ScopedFaults faults;
  ScratchDir dir;
  ContextHolder context;
  RunCall call = QueueDepthOneRun(dir, kBlock, {0});
  call.config.queue_depth = 64;
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK);
  EXPECT_EQ(fault::Calls(Call::kCreatePort), 0u);
  EXPECT_EQ(call.workers[0].queue_depth, 1u);
}

TEST(QueueDepthOneTest, AShortReadStopsTheRun) {
  ScratchDir dir;
  ContextHolder context;
  // The file holds one full block and 100 bytes. The first read completes, the second returns only
  // 100 bytes and the third is never submitted, hence 2 submitted and 1 completed.
  RunCall call = QueueDepthOneRun(dir, kBlock + 100, {0, kBlock, 0});
  EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_IO_FAILED);
  EXPECT_STREQ(call.result.message, "Short QD1 overlapped completion");
  // The system reported no error for the short transfer, so there is no code to pass on.
  EXPECT_EQ(call.result.os_error, 0u);
  EXPECT_EQ(call.result.operations_submitted, 2u);
  EXPECT_EQ(call.result.operations_completed, 1u);
  EXPECT_EQ(call.workers[0].latency_samples_stored, 1u);
  // Nobody called cancel here; the failing run raises the flag itself.
  EXPECT_NE(context.get()->cancel_requested, 0u);
}

TEST(QueueDepthOneTest, FailuresThroughTheSeam) {
  struct Case {
    const char* name;
    Call call;
    uint32_t code;
    const char* message;
    uint64_t submitted, completed;
  };
  // Both faults hit the second operation. A refused submission is not counted, which leaves 1
  // submitted; a failed wait comes after the submission was counted, which makes 2.
  for (const Case& c : {Case{"refused", Call::kReadFile, 87,
                             "QD1 ReadFile/WriteFile submission failed", 1, 1},
                        Case{"wait", Call::kWaitForOverlappedResult, 23,
                             "QD1 GetOverlappedResult failed", 2, 1}}) {
    SCOPED_TRACE(c.name);
    fault::ScopedFaults faults;
    ScratchDir dir;
    ContextHolder context;
    // The third entry is there to show that the loop stops: going on after the fault would raise
    // the counts.
    RunCall call = QueueDepthOneRun(dir, 8 * kBlock, {0, kBlock, 2 * kBlock});
    fault::Fail(c.call, c.code, /*nth=*/2);
    EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_IO_FAILED);
    EXPECT_EQ(call.result.os_error, c.code);
    EXPECT_EQ(call.workers[0].os_error, c.code);
    EXPECT_STREQ(call.result.message, c.message);
    EXPECT_EQ(call.result.operations_submitted, c.submitted);
    EXPECT_EQ(call.result.operations_completed, c.completed);
    EXPECT_NE(context.get()->cancel_requested, 0u);
  }
}

TEST(QueueDepthOneTest, WritesGoWhereTheyAreTold) {
  ScratchDir dir;
  ContextHolder context;
  RunCall call = QueueDepthOneRun(dir, 4 * kBlock, {2 * kBlock});
  call.config.io_mode = 1;
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK);
  // The file was created full of 0xEE, and this run's payload is all zeros. Comparing the whole
  // file shows that only the third block changed and that the size stayed the same.
  std::vector<uint8_t> expected(4 * kBlock, 0xEE);
  std::fill(expected.begin() + 2 * kBlock, expected.begin() + 3 * kBlock, 0);
  EXPECT_EQ(testing::ReadBytes(dir / "target"), expected);
}

}  // namespace
}  // namespace kni
