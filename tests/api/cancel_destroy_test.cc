// A cancel racing a destroy: the cancel is held after it has been counted
// in and before it takes the registry lock, while destroy ends the run the
// cancel was aimed at, or finds no run at all. Destroy must wait for the
// cancel before it frees anything.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "api/context.h"
#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"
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

struct Case {
  const char* name;
  bool run_in_progress;
};

const Case kCases[] = {
    {"cancel aimed at a run that destroy ends", true},
    {"cancel on an idle context", false},
};

TEST(CancelDestroyTest, DestroyWaitsForAHeldCancel) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fault::ScopedFaults faults;
    const int64_t pages = fault::LivePages();
    StalledTarget target;
    korvane_native_context* context = korvane_native_create_context();
    ASSERT_NE(context, nullptr);
    PointGate gate(os::TestPoint::kCancelEntered);

    // One read of the stalled target that never finishes on its own.
    RunCall call = testing::ReadRun(target.path(), 1, kBlock);
    std::future<uint32_t> run;
    if (c.run_in_progress) {
      run = std::async(std::launch::async, [&] { return call.Run(context); });
      const auto limit = Clock::now() + 10s;
      while (fault::Calls(Call::kReadFile) == 0 && Clock::now() < limit) {
        std::this_thread::yield();
      }
      ASSERT_EQ(fault::Calls(Call::kReadFile), 1u) << "the read never started";
    }

    auto cancel = std::async(std::launch::async,
                             [&] { return korvane_native_cancel(context); });
    ASSERT_TRUE(gate.WaitHeld());
    auto destroy = std::async(std::launch::async, [&] {
      return korvane_native_destroy_context(context);
    });
    // Destroy has seen no run call inside and now waits for the held cancel
    // alone, with the context still allocated.
    EXPECT_TRUE(gate.WaitReached(os::TestPoint::kCancelAwaited));
    if (c.run_in_progress) {
      if (run.wait_for(10s) != std::future_status::ready) {
        // Ends the run, so that the test fails instead of hanging.
        target.Write(kBlock);
      }
      ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(run.get(), KORVANE_NATIVE_CANCELLED);
      EXPECT_STREQ(call.result.message, "cancelled");
    }
    EXPECT_EQ(destroy.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(gate.Reached(os::TestPoint::kDestroyWaiting),
              c.run_in_progress ? 1 : 0);

    gate.Release();
    ASSERT_EQ(cancel.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(cancel.get(), KORVANE_NATIVE_OK);
    ASSERT_EQ(destroy.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(destroy.get(), KORVANE_NATIVE_OK);
    EXPECT_EQ(fault::LivePages(), pages);
  }
}

}  // namespace
}  // namespace kni
