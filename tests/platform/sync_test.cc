// Locks, manual-reset events, threads, the clocks and the last error of the
// platform layer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "support/elapsed.h"
#include "support/os_thread.h"

namespace kni {
namespace {

using namespace std::chrono_literals;
using Clock = testing::SteadyClock;
using testing::MillisecondsSince;
using testing::OsThread;

// Milliseconds allowed for waits that should end much sooner, so a missed signal shows up as a
// failed expectation instead of an endless wait.
constexpr uint32_t kBoundMs = 5000;

// Owns one event for a scope. Threads keep using the raw pointer from get(), so they must be done
// with it before the destructor closes the event.
class Event {
 public:
  explicit Event(bool initially_set)
      : event_(os::CreateManualEvent(initially_set)) {
    // The ASSERT_ macros return from the function and cannot be used in a constructor, so a failed
    // creation is recorded and the test body still runs.
    EXPECT_NE(event_, nullptr) << os::LastError();
  }
  ~Event() { os::CloseEvent(event_); }
  os::Event* get() const { return event_; }

 private:
  os::Event* event_;
};

TEST(PlatformLockTest, ExcludesOtherThreads) {
  os::Lock lock;
  os::InitializeLock(&lock);
  uint64_t counter = 0;  // Guarded by `lock`.
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  {
    // The inner scope destroys the thread objects before `counter` is read without the lock; that
    // read relies on the threads having ended by then.
    std::vector<std::unique_ptr<OsThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<OsThread>([&] {
        for (int i = 0; i < kRounds; ++i) {
          os::EnterLock(&lock);
          // The increment is split into a load and a store to make a broken lock visible: if two
          // threads both read 10, both store 11 and one increment is lost.
          const uint64_t seen = counter;
          counter = seen + 1;
          os::LeaveLock(&lock);
        }
      }));
    }
  }
  EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
  os::DeleteLock(&lock);
}

TEST(PlatformLockTest, IsReentrantOnItsOwningThread) {
  os::Lock lock;
  os::InitializeLock(&lock);
  os::EnterLock(&lock);
  // On a lock that is not reentrant, this second entry would block the thread on itself.
  os::EnterLock(&lock);
  os::LeaveLock(&lock);
  // Each entry needs its own leave; after the first leave the lock is still held once, and `other`
  // could not get in.
  os::LeaveLock(&lock);
  // Released completely: another thread can take it now.
  Event taken(false);
  OsThread other([&] {
    os::EnterLock(&lock);
    os::SetEvent(taken.get());
    os::LeaveLock(&lock);
  });
  // The event is set while `other` holds the lock, so a signaled result proves that the lock was
  // acquired.
  EXPECT_EQ(os::WaitForEvent(taken.get(), kBoundMs), os::WaitResult::kSignaled);
  // The wait can return while `other` has yet to leave the lock, so it must finish before the lock
  // is deleted.
  other.Join();
  os::DeleteLock(&lock);
}

TEST(PlatformEventTest, StartsInTheRequestedState) {
  for (const bool initially_set : {false, true}) {
    SCOPED_TRACE(initially_set);
    Event event(initially_set);
    // A zero timeout polls: it reports the current state without blocking.
    EXPECT_EQ(
        os::WaitForEvent(event.get(), 0),
        initially_set ? os::WaitResult::kSignaled : os::WaitResult::kTimedOut);
  }
}

TEST(PlatformEventTest, StaysSetUntilReset) {
  Event event(false);
  ASSERT_TRUE(os::SetEvent(event.get()));
  // If a wait consumed the signal, as with an auto-reset event, the second poll would time out.
  for (int wait = 0; wait < 3; ++wait) {
    EXPECT_EQ(os::WaitForEvent(event.get(), 0), os::WaitResult::kSignaled);
  }
  ASSERT_TRUE(os::SetEvent(event.get()));  // Setting twice is harmless.
  ASSERT_TRUE(os::ResetEvent(event.get()));
  EXPECT_EQ(os::WaitForEvent(event.get(), 0), os::WaitResult::kTimedOut);
  // Resetting an event that is already clear must succeed too and leave it clear.
  ASSERT_TRUE(os::ResetEvent(event.get()));
  EXPECT_EQ(os::WaitForEvent(event.get(), 0), os::WaitResult::kTimedOut);
}

TEST(PlatformEventTest, TimedWaitOnAClearEventTimesOut) {
  Event event(false);
  const auto start = Clock::now();
  EXPECT_EQ(os::WaitForEvent(event.get(), 100), os::WaitResult::kTimedOut);
  const int64_t elapsed = MillisecondsSince(start);
  EXPECT_GE(elapsed, 80);  // Allows for a coarse system timer.
  EXPECT_LT(elapsed, kBoundMs);
}

TEST(PlatformEventTest, SetFromAnotherThreadReleasesAnUnboundedWait) {
  Event event(false);
  // The delay makes it likely that the main thread is already waiting. If the set comes first, the
  // event stays set and the wait still succeeds.
  OsThread setter([&] {
    std::this_thread::sleep_for(50ms);
    os::SetEvent(event.get());
  });
  EXPECT_EQ(os::WaitForEvent(event.get(), os::kInfinite),
            os::WaitResult::kSignaled);
}

TEST(PlatformEventTest, OneSetReleasesEveryWaiter) {
  Event event(false);
  constexpr int kWaiters = 4;
  std::atomic<int> waiting{0};
  std::atomic<int> released{0};
  {
    std::vector<std::unique_ptr<OsThread>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.push_back(std::make_unique<OsThread>([&] {
        // Counted before the wait begins, so a full count means that the threads are about to
        // wait, not that they are blocked.
        waiting.fetch_add(1);
        if (os::WaitForEvent(event.get(), kBoundMs) ==
            os::WaitResult::kSignaled) {
          released.fetch_add(1);
        }
      }));
    }
    while (waiting.load() < kWaiters) std::this_thread::sleep_for(1ms);
    // Gives the threads time to get from the count into the wait itself.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(os::SetEvent(event.get()));
  }
  // If one set released a single waiter, the others would time out and the count would be 1
  // instead of 4.
  EXPECT_EQ(released.load(), kWaiters);
}

// Shared by the test and its thread. `seen_argument` can be a plain pointer because the test reads
// it after the join.
struct Job {
  void* seen_argument = nullptr;
  std::atomic<bool> finished{false};
};

// Sleeps before setting `finished`, so a join that returned too early would find it still false.
uint32_t SlowJob(void* argument) {
  auto* job = static_cast<Job*>(argument);
  job->seen_argument = argument;
  std::this_thread::sleep_for(50ms);
  job->finished.store(true);
  return 7;
}

TEST(PlatformThreadTest, RunsTheRoutineWithItsArgumentAndJoins) {
  Job job;
  os::Thread* thread = os::CreateThread(&SlowJob, &job);
  ASSERT_NE(thread, nullptr) << os::LastError();
  ASSERT_TRUE(os::JoinThread(thread));
  EXPECT_TRUE(job.finished.load());
  EXPECT_EQ(job.seen_argument, &job);
  EXPECT_TRUE(os::JoinThread(thread));  // A second join returns at once.
  // Joining does not give up the handle, as the second join shows; closing it is a separate step.
  os::CloseThread(thread);
}

TEST(PlatformThreadTest, ClosingTheHandleLetsTheThreadRunOn) {
  Event go(false);
  Event done(false);
  // A lambda converts to a plain function pointer if it captures nothing, so both events travel
  // through the argument. The struct lives in this frame and must stay alive until the thread has
  // read it.
  struct Pair {
    os::Event* go;
    os::Event* done;
  } pair{go.get(), done.get()};
  os::Thread* thread = os::CreateThread(
      [](void* argument) -> uint32_t {
        auto* events = static_cast<Pair*>(argument);
        // Holds the thread here until `go` is set, which happens after the close, so the handle is
        // closed while the routine is unfinished.
        os::WaitForEvent(events->go, os::kInfinite);
        os::SetEvent(events->done);
        return 0;
      },
      &pair);
  ASSERT_NE(thread, nullptr);
  os::CloseThread(thread);
  ASSERT_TRUE(os::SetEvent(go.get()));
  EXPECT_EQ(os::WaitForEvent(done.get(), kBoundMs), os::WaitResult::kSignaled);
  std::this_thread::sleep_for(20ms);  // Let it return before the events go.
}

TEST(PlatformClockTest, CounterIsMonotonicAndMatchesItsFrequency) {
  const int64_t frequency = os::QueryCounterFrequency();
  ASSERT_GT(frequency, 0);
  int64_t previous = os::QueryCounter();
  for (int i = 0; i < 10000; ++i) {
    const int64_t now = os::QueryCounter();
    // Equal readings are allowed, since two calls can fall within one counter step.
    ASSERT_GE(now, previous);
    previous = now;
  }
  const int64_t start = os::QueryCounter();
  const uint64_t start_ms = os::TickCountMs();
  std::this_thread::sleep_for(100ms);
  // Counter steps divided by steps per second: at a frequency of 10,000,000, a difference of
  // 1,000,000 is 0.1 seconds. Both clocks span the same sleep, so they must agree roughly.
  const double seconds = double(os::QueryCounter() - start) / double(frequency);
  const uint64_t ticks = os::TickCountMs() - start_ms;
  EXPECT_GE(seconds, 0.08);
  EXPECT_LT(seconds, 5.0);
  EXPECT_GE(ticks, 80u);
  EXPECT_LT(ticks, uint64_t{kBoundMs});
}

TEST(PlatformLastErrorTest, IsKeptPerThread) {
  // Only atomics between the stores and the reads, so that no other call can
  // change either thread's code.
  std::atomic<bool> other_set{false};
  std::atomic<bool> mine_set{false};
  uint32_t seen_there = 0;
  uint32_t seen_here = 0;
  OsThread other([&] {
    os::SetLastError(77);
    other_set.store(true);
    while (!mine_set.load()) {
    }
    seen_there = os::LastError();
  });
  while (!other_set.load()) {
  }
  // Stored after the other thread's 77 and before that thread reads its code back; if the code
  // were shared, the other thread would see 1234.
  os::SetLastError(1234);
  seen_here = os::LastError();
  mine_set.store(true);
  // The join must come before `seen_there`, a plain variable, is read here.
  other.Join();
  EXPECT_EQ(seen_there, 77u);
  EXPECT_EQ(seen_here, 1234u);
}

}  // namespace
}  // namespace kni
