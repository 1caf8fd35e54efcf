// Cancel and destroy from another thread while a run call is held at the
// start of a run: before its claim, while it validates, and right after the
// claim, before its set-up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "api/context.h"
#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"
#include "support/point_gate.h"
#include "support/run_call.h"

namespace kni {
namespace {

using namespace std::chrono_literals;
using testing::PointGate;
using testing::RunCall;

enum class Action { kCancel, kDestroy };

struct Case {
  const char* name;
  os::TestPoint held;
  Action action;
  uint32_t run_status;
};

// A request made once the call is inside always ends the run cancelled,
// except a plain cancel before the claim: the context is idle then, and the
// claim clears it. Destroy always waits for the call to leave.
const Case kCases[] = {
    {"destroy before the claim", os::TestPoint::kRunEntered, Action::kDestroy,
     KORVANE_NATIVE_CANCELLED},
    {"destroy after the claim", os::TestPoint::kRunClaimed, Action::kDestroy,
     KORVANE_NATIVE_CANCELLED},
    {"cancel after the claim", os::TestPoint::kRunClaimed, Action::kCancel,
     KORVANE_NATIVE_CANCELLED},
    {"cancel before the claim", os::TestPoint::kRunEntered, Action::kCancel,
     KORVANE_NATIVE_OK},
};

TEST(RunWindowTest, CancelAndDestroyAtTheStartOfARun) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fault::ScopedFaults faults;
    korvane_native_context* context = korvane_native_create_context();
    ASSERT_NE(context, nullptr);
    PointGate gate(c.held);
    RunCall call;
    // Half a second of null-target I/O unless it is cancelled.
    call.config.min_seconds = 0.5;
    call.config.max_seconds = 0.5;
    std::atomic<bool> run_returned{false};
    auto run = std::async(std::launch::async, [&] {
      const uint32_t status = call.Run(context);
      run_returned.store(true);
      return status;
    });
    ASSERT_TRUE(gate.WaitHeld());

    if (c.action == Action::kDestroy) {
      auto destroy = std::async(std::launch::async, [&] {
        return korvane_native_destroy_context(context);
      });
      // The destroy saw the call inside and waits for it: it has not freed
      // the context while the run is held.
      EXPECT_TRUE(gate.WaitReached(os::TestPoint::kDestroyWaiting));
      EXPECT_EQ(destroy.wait_for(0s), std::future_status::timeout);
      EXPECT_FALSE(run_returned.load());
      gate.Release();
      ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(run.get(), c.run_status);
      ASSERT_EQ(destroy.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(destroy.get(), KORVANE_NATIVE_OK);
    } else {
      EXPECT_EQ(korvane_native_cancel(context), KORVANE_NATIVE_OK);
      gate.Release();
      ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(run.get(), c.run_status);
      EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_OK);
    }
    if (c.run_status == KORVANE_NATIVE_CANCELLED) {
      EXPECT_STREQ(call.result.message, "cancelled");
    }
  }
}

// A destroy that finds no call inside frees at once, even when the run that
// used the context ended a moment ago.
TEST(RunWindowTest, DestroyAfterARunFreesAtOnce) {
  fault::ScopedFaults faults;
  const int64_t pages = fault::LivePages();
  korvane_native_context* context = korvane_native_create_context();
  ASSERT_NE(context, nullptr);
  PointGate gate(os::TestPoint::kCount);  // Holds nothing; counts.
  RunCall call;
  ASSERT_EQ(call.Run(context), KORVANE_NATIVE_OK);
  EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_OK);
  EXPECT_EQ(gate.Reached(os::TestPoint::kDestroyWaiting), 0);
  EXPECT_EQ(fault::LivePages(), pages);
}

}  // namespace
}  // namespace kni
