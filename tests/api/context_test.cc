/*
 * Exercises the life of a context and its handle registry through the public calls and the
 * internal ones beneath them. Most tests imitate a run by calling EnterCall and ClaimContext, then
 * ReleaseContext and LeaveCall, in that order. Destroy is judged against such a run by its return
 * code, by the time it takes and by whether the context can still be claimed. The fault seam makes
 * chosen system calls fail and counts live pages to reveal leaks.
 */
#include "api/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"

namespace kni {
namespace {

using fault::Call;
using Clock = std::chrono::steady_clock;

// The expected sizes are literal numbers, not sizeof, so a changed struct layout cannot alter both
// sides of a comparison. Repeating the queries shows that asking does not change the answer.
TEST(ConstantQueriesTest, AnswerTheirConstants) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(korvane_native_api_version(), 65543u);
    EXPECT_EQ(korvane_native_config_size(), 112u);
    EXPECT_EQ(korvane_native_result_size(), 384u);
    EXPECT_EQ(korvane_native_worker_result_size(), 96u);
    EXPECT_EQ(korvane_native_throughput_window_size(), 16u);
  }
}

TEST(ContextTest, CreateAndDestroyLeaveNothingAllocated) {
  fault::ScopedFaults faults;
  // Taken before the create, so the final comparison covers all that create and destroy did
  // between them.
  const int64_t pages = fault::LivePages();
  korvane_native_context* context = korvane_native_create_context();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->running, 0u);
  EXPECT_EQ(context->cancel_requested, 0u);
  EXPECT_EQ(context->handle_count, 0u);
  EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_OK);
  EXPECT_EQ(fault::LivePages(), pages);
}

// Each of the two calls fails in a round of its own with fresh faults. The unchanged page count
// shows that a create that fails halfway keeps no pages.
TEST(ContextTest, CreateFailsCleanlyWithoutPagesOrEvent) {
  for (Call call : {Call::kAllocatePages, Call::kCreateManualEvent}) {
    fault::ScopedFaults faults;
    const int64_t pages = fault::LivePages();
    fault::Fail(call, 12);
    EXPECT_EQ(korvane_native_create_context(), nullptr);
    EXPECT_EQ(fault::LivePages(), pages);
  }
}

TEST(ContextTest, NullContextIsAnInvalidArgument) {
  EXPECT_EQ(korvane_native_cancel(nullptr), KORVANE_NATIVE_INVALID_ARGUMENT);
  EXPECT_EQ(korvane_native_destroy_context(nullptr),
            KORVANE_NATIVE_INVALID_ARGUMENT);
}

TEST(ContextTest, CancelOnAnIdleContextOnlySetsTheRequest) {
  korvane_native_context* context = korvane_native_create_context();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(korvane_native_cancel(context), KORVANE_NATIVE_OK);
  EXPECT_TRUE(CancelRequested(context));
  // The next run clears the request as it claims the context.
  EnterCall(context);
  // A cancel that arrives before a run therefore does not stop that run.
  ASSERT_TRUE(ClaimContext(context));
  EXPECT_FALSE(CancelRequested(context));
  ReleaseContext(context);
  LeaveCall(context);
  EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_OK);
}

TEST(ContextTest, DestroyOnAnIdleContextReturnsAtOnce) {
  korvane_native_context* context = korvane_native_create_context();
  ASSERT_NE(context, nullptr);
  const auto start = Clock::now();
  EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_OK);
  // The bound is far below the wait of nearly five seconds that a held context causes, so a
  // destroy that waits without need fails here.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

// The thread that holds the claim also calls destroy, so nothing can release the context meanwhile
// and destroy has to run into its time limit.
TEST(ContextTest, DestroyGivesUpOnAHeldContextAndLeavesItUsable) {
  korvane_native_context* context = korvane_native_create_context();
  ASSERT_NE(context, nullptr);
  EnterCall(context);
  ASSERT_TRUE(ClaimContext(context));
  const auto start = Clock::now();
  EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_BUSY);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
  // Destroy asked the holder to stop before giving up, and the request outlasts the failed destroy
  // until the next claim clears it.
  EXPECT_TRUE(CancelRequested(context));
  EXPECT_FALSE(ClaimContext(context));  // Still held, still valid.
  ReleaseContext(context);
  LeaveCall(context);
  // The destroy that gave up no longer cancels the next run.
  EnterCall(context);
  EXPECT_TRUE(ClaimContext(context));
  EXPECT_FALSE(CancelRequested(context));
  ReleaseContext(context);
  LeaveCall(context);
  EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_OK);
}

// The thread lets go only once it sees a cancel request, and destroy is the only one here to make
// it. An OK thus shows that destroy requests the cancellation and then waits for both the release
// and the leave.
TEST(ContextTest, DestroyWaitsForARunThatEndsInTime) {
  korvane_native_context* context = korvane_native_create_context();
  ASSERT_NE(context, nullptr);
  EnterCall(context);
  ASSERT_TRUE(ClaimContext(context));
  std::thread run([context] {
    while (!CancelRequested(context)) std::this_thread::yield();
    ReleaseContext(context);
    LeaveCall(context);
  });
  EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_OK);
  run.join();
}

// A destroy that overlaps the end of a call must not free the context before
// the call is done with it; under ASan a use after free shows.
TEST(ContextTest, DestroyRacingAReleaseNeverFreesTooEarly) {
  // Many rounds, because each one hits only one interleaving. The flag holds the thread back until
  // just before destroy starts, so that the two overlap closely.
  for (int i = 0; i < 3000; ++i) {
    korvane_native_context* context = korvane_native_create_context();
    ASSERT_NE(context, nullptr);
    EnterCall(context);
    ASSERT_TRUE(ClaimContext(context));
    std::atomic<bool> go{false};
    std::thread run([&] {
      while (!go.load()) {
      }
      ReleaseContext(context);
      LeaveCall(context);
    });
    go.store(true);
    ASSERT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_OK);
    run.join();
  }
}

// Claims without EnterCall, which shows that the claim alone keeps a second run out.
TEST(ContextTest, ClaimAdmitsOneRunAtATime) {
  korvane_native_context* context = korvane_native_create_context();
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(ClaimContext(context));
  EXPECT_FALSE(ClaimContext(context));
  ReleaseContext(context);
  EXPECT_TRUE(ClaimContext(context));
  ReleaseContext(context);
  EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_OK);
}

TEST(HandleRegistryTest, UnregisterSwapsInTheLastEntry) {
  korvane_native_context* context = korvane_native_create_context();
  ASSERT_NE(context, nullptr);
  // Stand-in handles: the registry only stores and compares them.
  auto* a = reinterpret_cast<os::File*>(0x1000);
  auto* b = reinterpret_cast<os::File*>(0x2000);
  auto* c = reinterpret_cast<os::File*>(0x3000);
  register_handle(context, a);
  register_handle(context, b);
  register_handle(context, c);
  ASSERT_EQ(context->handle_count, 3u);

  // A handle that was never registered must leave the entries alone.
  unregister_handle(context, reinterpret_cast<os::File*>(0x4000));
  EXPECT_EQ(context->handle_count, 3u);

  unregister_handle(context, a);
  ASSERT_EQ(context->handle_count, 2u);
  // Removing the first of a, b, c moves c into its place, giving c, b: the entries stay dense but
  // their order is not kept.
  EXPECT_EQ(context->handles[0], c);
  EXPECT_EQ(context->handles[1], b);

  unregister_handle(context, b);
  unregister_handle(context, c);
  EXPECT_EQ(context->handle_count, 0u);
  EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_OK);
}

TEST(HandleRegistryTest, AFullRegistryIgnoresFurtherHandles) {
  korvane_native_context* context = korvane_native_create_context();
  ASSERT_NE(context, nullptr);
  // One handle more than the 64 entries the registry holds: the 65th is dropped, and the last
  // entry still holds the 64th.
  for (uintptr_t i = 1; i <= 65; ++i) {
    register_handle(context, reinterpret_cast<os::File*>(i * 0x1000));
  }
  EXPECT_EQ(context->handle_count, 64u);
  EXPECT_EQ(context->handles[63], reinterpret_cast<os::File*>(64 * 0x1000));
  // Emptied by hand, since these made-up handles are not unregistered and destroy should find no
  // entries left.
  context->handle_count = 0;
  EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_OK);
}

}  // namespace
}  // namespace kni
