/*
 * Makes whole run calls through korvane_native_run_iocp on the null target and checks what they
 * leave behind in the result, the worker records and the context. RunOnce supplies the optional
 * buffers, and ContextHolder a context whose running flag must be back at 0 once a call ends.
 * Where failures are injected through the fault seam, the page count is taken after the context
 * exists and compared after the call, so a leak on an error path shows as a difference.
 */
#include "run/run.h"

#include <gtest/gtest.h>

#include <vector>

#include "api/context.h"
#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"
#include "support/engine_support.h"

namespace kni {
namespace {

using fault::Call;
using testing::ContextHolder;

// Without workers it passes a null array with capacity 0, and the run has to provide its own
// records. Otherwise the vector's size is the capacity, so it must be sized before the call.
uint32_t RunOnce(korvane_native_context* context,
                 const korvane_native_config& config,
                 const std::vector<uint64_t>& ring,
                 korvane_native_result* result,
                 std::vector<korvane_native_worker_result>* workers = nullptr) {
  return korvane_native_run_iocp(
      context, testing::kUnusedPath, ring.data(), ring.size(), &config, result,
      workers != nullptr ? workers->data() : nullptr,
      workers != nullptr ? static_cast<uint32_t>(workers->size()) : 0, nullptr,
      0, nullptr, 0);
}

TEST(RunTest, EveryWorkerPassesTheBarrierAndPublishes) {
  fault::ScopedFaults faults;
  ContextHolder context;
  const int64_t pages = fault::LivePages();
  korvane_native_config config = testing::NullTargetConfig();
  config.worker_count = 8;
  // Sixteen offsets are enough for all eight workers; a ring shorter than worker_count would lower
  // the number that start.
  const std::vector<uint64_t> ring = testing::Ring(16);
  std::vector<korvane_native_worker_result> workers(10);
  korvane_native_result result = testing::FreshResult();
  ASSERT_EQ(RunOnce(context.get(), config, ring, &result, &workers),
            KORVANE_NATIVE_OK)
      << result.message;
  EXPECT_EQ(result.worker_count, 8u);
  EXPECT_EQ(fault::Calls(Call::kCreateThread), 8u);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(workers[i].struct_size, 96u);
    EXPECT_EQ(workers[i].worker_index, i);
  }
  EXPECT_EQ(workers[8].struct_size, 0u);  // Beyond W: untouched.
  EXPECT_EQ(context.get()->running, 0u);

  // The context is idle again, and nothing the run took is left.
  result = testing::FreshResult();
  // No worker array this time, so the page check below also covers the records the run allocates
  // for itself.
  EXPECT_EQ(RunOnce(context.get(), config, ring, &result), KORVANE_NATIVE_OK);
  EXPECT_EQ(fault::LivePages(), pages);
}

TEST(RunTest, ACancellationBeforeTheRunIsCleared) {
  ContextHolder context;
  // The request arrives while the context is idle. Claiming the context clears it, so the run ends
  // with OK and not as cancelled.
  korvane_native_cancel(context.get());
  korvane_native_config config = testing::NullTargetConfig();
  korvane_native_result result = testing::FreshResult();
  EXPECT_EQ(RunOnce(context.get(), config, testing::Ring(2), &result),
            KORVANE_NATIVE_OK);
}

TEST(RunTest, EventCreationFailures) {
  struct Case {
    const char* name;
    uint64_t nth, times;
  };
  // nth is the first creation to fail and times is how many fail in a row, so 1 and 2 together
  // fail both events.
  for (const Case& c : {Case{"start event", 1, 1}, Case{"ready event", 2, 1},
                        Case{"both events", 1, 2}}) {
    SCOPED_TRACE(c.name);
    fault::ScopedFaults faults;
    ContextHolder context;
    const int64_t pages = fault::LivePages();
    const uint64_t events = fault::Calls(Call::kCreateManualEvent);
    fault::Fail(Call::kCreateManualEvent, 1455, c.nth, c.times);
    korvane_native_config config = testing::NullTargetConfig();
    korvane_native_result result = testing::FreshResult();
    EXPECT_EQ(RunOnce(context.get(), config, testing::Ring(2), &result),
              KORVANE_NATIVE_SYSTEM_FAILED);
    EXPECT_STREQ(result.message, "CreateEventW failed");
    // os_error is pinned down only where the second creation fails; for the first alone it is left
    // open.
    if (c.nth == 2 || c.times == 2) {
      EXPECT_EQ(result.os_error, 1455u);
    }
    // The second event is asked for even when the first failed.
    EXPECT_EQ(fault::Calls(Call::kCreateManualEvent) - events, 2u);
    EXPECT_EQ(fault::Calls(Call::kCreateThread), 0u);
    EXPECT_EQ(result.worker_count, 0u);
    EXPECT_EQ(context.get()->running, 0u);
    EXPECT_EQ(fault::LivePages(), pages);
  }
}

TEST(RunTest, AThreadThatCannotBeCreatedStopsTheOthers) {
  fault::ScopedFaults faults;
  ContextHolder context;
  const int64_t pages = fault::LivePages();
  // With three workers wanted, failing the third creation leaves two started threads, hence the
  // two joins and two records checked below.
  fault::Fail(Call::kCreateThread, 8, /*nth=*/3);
  korvane_native_config config = testing::NullTargetConfig();
  config.worker_count = 3;
  std::vector<korvane_native_worker_result> workers(3);
  korvane_native_result result = testing::FreshResult();
  EXPECT_EQ(RunOnce(context.get(), config, testing::Ring(3), &result, &workers),
            KORVANE_NATIVE_SYSTEM_FAILED);
  EXPECT_STREQ(result.message, "Failed to create native worker threads");
  EXPECT_EQ(result.os_error, 8u);
  EXPECT_EQ(result.worker_count, 0u);
  EXPECT_EQ(result.operations_submitted, 0u);
  EXPECT_EQ(result.elapsed_seconds, 0.0);
  EXPECT_EQ(fault::Calls(Call::kJoinThread), 2u);
  // The two started workers ended at the barrier without I/O.
  EXPECT_EQ(workers[0].status, KORVANE_NATIVE_SYSTEM_FAILED);
  EXPECT_EQ(workers[1].status, KORVANE_NATIVE_SYSTEM_FAILED);
  EXPECT_EQ(workers[0].operations_submitted, 0u);
  EXPECT_TRUE(CancelRequested(context.get()));
  EXPECT_EQ(context.get()->running, 0u);
  EXPECT_EQ(fault::LivePages(), pages);

  // The cancellation request is still set at this point, so the next run also shows that a claim
  // clears it and that the context stays usable after a failed start.
  fault::Reset();
  result = testing::FreshResult();
  EXPECT_EQ(RunOnce(context.get(), config, testing::Ring(3), &result, &workers),
            KORVANE_NATIVE_OK)
      << result.message;
}

}  // namespace
}  // namespace kni
