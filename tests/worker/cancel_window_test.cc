// Cancellation at the instants where a worker could miss it or wait for it
// forever: between the queue-depth-1 loop's flag test and its I/O, in the
// pass that is already waiting for completions, and with I/O that ignores
// the cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "api/context.h"
#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"
#include "support/engine_support.h"
#include "support/point_gate.h"
#include "support/run_call.h"
#include "support/stalled_target.h"

namespace kni {
namespace {

using namespace std::chrono_literals;
using fault::Call;
using testing::PointGate;
using testing::RunCall;
using testing::StalledTarget;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlock = 4096;

// Reads from the stalled target: one pass over 64 blocks that never ends on
// its own.
RunCall StalledRun(const StalledTarget& target, uint32_t depth) {
  return testing::ReadRun(target.path(), depth, kBlock);
}

// Waits for the run to end; should it not within the bound, the target gets
// enough bytes for every read, so that the run ends and the test fails
// instead of hanging.
bool EndsWithin(std::future<uint32_t>& run, const StalledTarget& target,
                std::chrono::seconds bound, uint32_t depth) {
  if (run.wait_for(bound) == std::future_status::ready) return true;
  target.Write(size_t{depth} * kBlock);
  EXPECT_EQ(run.wait_for(30s), std::future_status::ready);
  return false;
}

// A cancellation that lands after the loop's flag test, before its read is
// issued, finds no I/O to abort; the loop must notice it once the read is
// accepted rather than wait for a read that never completes.
TEST(CancelWindowTest, QueueDepthOneCancelBeforeTheIoIsIssued) {
  fault::ScopedFaults faults;
  StalledTarget target;
  testing::ContextHolder context;
  PointGate gate(os::TestPoint::kQueueDepthOneIssue);
  RunCall call = StalledRun(target, 1);
  auto run =
      std::async(std::launch::async, [&] { return call.Run(context.get()); });
  ASSERT_TRUE(gate.WaitHeld());
  EXPECT_EQ(korvane_native_cancel(context.get()), KORVANE_NATIVE_OK);
  gate.Release();
  ASSERT_TRUE(EndsWithin(run, target, 5s, 1)) << "the read was never aborted";
  EXPECT_EQ(run.get(), KORVANE_NATIVE_CANCELLED);
  EXPECT_EQ(call.workers[0].status, KORVANE_NATIVE_CANCELLED);
  EXPECT_EQ(call.result.operations_submitted, 1u);
  EXPECT_EQ(call.result.operations_completed, 0u);
}

// Completions aborted by a cancellation that came while the pass was already
// waiting for them: the worker was cancelled and says so.
TEST(CancelWindowTest, AbortedInTheWaitingPassReportsCancelled) {
  fault::ScopedFaults faults;
  testing::ContextHolder context;
  struct Hook {
    korvane_native_context* context;
    std::atomic<bool> fired{false};
  } hook{context.get()};
  // The cancellation lands after the dequeue has taken the completion and
  // before the loop looks at it.
  fault::SetDequeueHook(
      [](os::CompletionEntry*, uint32_t*, void* arg) {
        auto* self = static_cast<Hook*>(arg);
        if (!self->fired.exchange(true)) korvane_native_cancel(self->context);
      },
      &hook);
  RunCall call;
  call.config.queue_depth = 1;
  EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_CANCELLED);
  EXPECT_EQ(call.workers[0].status, KORVANE_NATIVE_CANCELLED);
  EXPECT_EQ(call.result.operations_submitted, 1u);
  EXPECT_EQ(call.result.operations_completed, 0u);
}

// I/O that ignores the cancellation (CancelIoEx refused): once the worker
// has seen the request it waits the drain's 3 s for its reads and leaves,
// closing the file and keeping the buffers the reads may still use.
TEST(CancelWindowTest, IoThatIgnoresCancellationIsAbandonedAfterTheDrain) {
  struct Shape {
    const char* name;
    uint32_t depth;
    int64_t kept_pages;  // Data and slots; the port path's entries too.
  };
  for (const Shape& shape :
       {Shape{"queue depth 1", 1, 2}, Shape{"completion port", 4, 3}}) {
    SCOPED_TRACE(shape.name);
    fault::ScopedFaults faults;
    StalledTarget target;
    testing::ContextHolder context;
    const int64_t pages = fault::LivePages();
    fault::Fail(Call::kCancelIoEx, 1, 1, fault::kForever);
    RunCall call = StalledRun(target, shape.depth);
    auto run =
        std::async(std::launch::async, [&] { return call.Run(context.get()); });
    // Every read is outstanding and none can finish.
    const auto limit = Clock::now() + 10s;
    while (fault::Calls(Call::kReadFile) < shape.depth &&
           Clock::now() < limit) {
      std::this_thread::yield();
    }
    ASSERT_EQ(fault::Calls(Call::kReadFile), shape.depth);
    const auto start = Clock::now();
    EXPECT_EQ(korvane_native_cancel(context.get()), KORVANE_NATIVE_OK);
    ASSERT_TRUE(EndsWithin(run, target, 10s, shape.depth))
        << "the cancelled run waited without a deadline";
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 6s);
    EXPECT_EQ(run.get(), KORVANE_NATIVE_CANCELLED);
    EXPECT_EQ(call.workers[0].status, KORVANE_NATIVE_CANCELLED);
    EXPECT_EQ(fault::LivePages(), pages + shape.kept_pages);
    EXPECT_EQ(context.get()->handle_count, 0u);
  }
}

}  // namespace
}  // namespace kni
