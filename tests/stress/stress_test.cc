// Runs started in a loop while another thread cancels and destroys at random
// moments, from the first instants of a run call to after its end. Bounded
// by an iteration count and a time budget (KNI_STRESS_ITERATIONS,
// KNI_STRESS_SECONDS): no crash, no hang, every status 0 or 1, every destroy
// 0, and nothing left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"
#include "platform/os.h"
#include "support/engine_support.h"
#include "support/files.h"
#include "support/run_call.h"
#include "support/stalled_target.h"
#ifndef _WIN32
#include "support/linux_proc.h"
#endif

namespace kni {
namespace {

using namespace std::chrono_literals;
using testing::RunCall;
using Clock = std::chrono::steady_clock;

// Block size, ring stride and file size all build on this value. The last of 64 offsets is 63 *
// 4096, so its block ends exactly at the end of the 64-block file.
constexpr uint32_t kBlock = 4096;

// The fallback applies only when the variable is unset. Text that does not begin with a number is
// read as 0.
uint64_t FromEnvironment(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtoull(value, nullptr, 10) : fallback;
}

// kCount must stay last, as it is the modulus for drawing a random kind.
enum class Kind {
  kNullShort,
  kNullLong,
  kFileQd1,
  kFilePort,
  kStalledQd1,
  kStalledPort,
  kCount
};

// Runs of these kinds can end only by cancellation, so the loop keeps asking them to stop and
// later insists on that status.
bool Stalls(Kind kind) {
  return kind == Kind::kStalledQd1 || kind == Kind::kStalledPort;
}

// Run calls counted as they enter the library (the kRunEntered point) and as
// they return to the runner.
struct Progress {
  // Keeps growing over the whole test, while returned starts from 0 in each iteration.
  std::atomic<int> entered{0};
  std::atomic<int> returned{0};
};

void CountEntry(os::TestPoint point, void* arg) {
  if (point == os::TestPoint::kRunEntered) {
    static_cast<Progress*>(arg)->entered.fetch_add(1);
  }
}

// Spins for a random short while, often not at all, so that requests land
// anywhere from the first instructions of a call onward.
void RandomPause(std::mt19937& random) {
  // One draw in four gives no pause; the others spin up to 19999 times.
  const uint32_t spins = random() % 4 == 0 ? 0 : random() % 20000;
  std::atomic<uint32_t> spun{0};
  while (spun.fetch_add(1, std::memory_order_relaxed) < spins) {
  }
}

template <typename Predicate>
bool WaitUntil(Predicate done, Clock::duration bound) {
  // The predicate is tested before the clock, so a condition that already holds succeeds whatever
  // the bound.
  const auto limit = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// One run call of `kind`, with whatever target it needs.
struct PlannedRun {
  Kind kind;
  // Owned here so that the target outlives the call that reads from it.
  std::unique_ptr<testing::StalledTarget> stalled;
  RunCall call;
  // Neither of the two accepted statuses, so a run that never stored its own fails the final
  // check.
  uint32_t status = 99;
};

void Plan(PlannedRun* run, const std::filesystem::path& file,
          std::mt19937& random) {
  RunCall& call = run->call;
  call.config.block_size = kBlock;
  call.config.worker_count = 1 + random() % 3;
  call.config.queue_depth = 1 + random() % 8;
  call.ring = testing::Ring(64, kBlock);
  switch (run->kind) {
    case Kind::kNullShort:
      break;
    case Kind::kNullLong:
      call.config.min_seconds = 0.05;
      call.config.max_seconds = 0.05;
      break;
    case Kind::kFileQd1:
    case Kind::kFilePort:
    case Kind::kStalledQd1:
    case Kind::kStalledPort: {
      const bool qd1 =
          run->kind == Kind::kFileQd1 || run->kind == Kind::kStalledQd1;
      // With no flags set, the call is not on the null target and really opens its path.
      call.config.flags = 0;
      call.config.worker_count = qd1 ? 1 : call.config.worker_count;
      // Port kinds get a depth of 2 to 8 and never 1, which keeps them apart from the Qd1 kinds
      // with their single worker and depth 1.
      call.config.queue_depth = qd1 ? 1 : 2 + random() % 7;
      if (Stalls(run->kind)) {
        // Built only after worker_count is final, because the target is made for that number of
        // workers.
        run->stalled = std::make_unique<testing::StalledTarget>(
            static_cast<int>(call.config.worker_count));
        call.path = run->stalled->path();
      } else {
        call.path = testing::ToNativePath(file);
      }
      break;
    }
    case Kind::kCount:
      break;
  }
}

TEST(StressTest, CancelAndDestroyAtRandomMoments) {
  const uint64_t iterations = FromEnvironment("KNI_STRESS_ITERATIONS", 200);
  const auto budget =
      std::chrono::seconds(FromEnvironment("KNI_STRESS_SECONDS", 120));
  fault::ScopedFaults faults;
  testing::ScratchDir dir;
  const auto file = dir / "target";
  testing::MakeFile(file, 64 * kBlock);
  Progress progress;
  fault::SetPointHook(&CountEntry, &progress);
  // A fixed seed repeats the drawn plans and pauses, but not the way the threads interleave.
  std::mt19937 random(static_cast<uint32_t>(
      FromEnvironment("KNI_STRESS_SEED", std::random_device()())));

  // Baselines are taken after the scratch file and hook are in place and before the first context,
  // so a difference at the end comes from the loop.
  const int64_t pages = fault::LivePages();
#ifdef _WIN32
  DWORD handles = 0;
  ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &handles));
#else
  const int descriptors = testing::CountOpenDescriptors();
  const int rings = testing::CountRingMappings();
#endif
  const auto start = Clock::now();
  uint64_t done = 0;
  uint64_t cancelled = 0;
  uint64_t destroyed_inside = 0;
  for (; done < iterations && Clock::now() - start < budget; ++done) {
    korvane_native_context* context = korvane_native_create_context();
    ASSERT_NE(context, nullptr);
    std::vector<PlannedRun> runs(1 + random() % 3);
    for (PlannedRun& run : runs) {
      run.kind = static_cast<Kind>(random() % static_cast<int>(Kind::kCount));
      Plan(&run, file, random);
    }
    // Read before the runner starts, so run r has entered once the counter reaches base + r + 1.
    // With a base of 7, the second run is awaited at 9.
    const int base_entered = progress.entered.load();
    progress.returned.store(0);
    // Runs the calls one after another on the same context. Only during the last one may the
    // context be destroyed, or a later call would use a dead one.
    std::thread runner([&] {
      for (PlannedRun& run : runs) {
        run.status = run.call.Run(context);
        progress.returned.fetch_add(1);
      }
    });

    bool hung = false;
    for (size_t r = 0; r < runs.size() && !hung; ++r) {
      const int entered = base_entered + static_cast<int>(r) + 1;
      // Waiting for the entry comes first, since a destroy before it would leave the runner
      // calling with a context that is gone.
      hung =
          !WaitUntil([&] { return progress.entered.load() >= entered; }, 15s);
      if (hung) break;
      RandomPause(random);
      const bool last = r + 1 == runs.size();
      if (last && random() % 8 != 0) {
        // Destroy at once while the call is inside, also before its claim.
        EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_OK);
        // Marks the context as gone, so that it is not destroyed a second time after the join.
        context = nullptr;
        destroyed_inside += 1;
        break;
      }
      if (Stalls(runs[r].kind) || random() % 2 == 0) {
        // A request before the claim is cleared by it, so a run that can
        // only end cancelled is asked again until it has.
        const int returned = static_cast<int>(r) + 1;
        // A stalled run is asked again every 20 ms, because one request may come too early. Other
        // runs end by themselves, so one request and a wait of up to 15 s will normally do. The
        // last condition keeps the loop from going on for ever.
        do {
          EXPECT_EQ(korvane_native_cancel(context), KORVANE_NATIVE_OK);
        } while (
            !WaitUntil([&] { return progress.returned.load() >= returned; },
                       Stalls(runs[r].kind) ? Clock::duration(20ms)
                                            : Clock::duration(15s)) &&
            Clock::now() - start < budget + 60s);
      }
      // The next round must not begin while this call is inside, or its requests could hit the
      // wrong run.
      hung = !WaitUntil(
          [&] { return progress.returned.load() >= static_cast<int>(r) + 1; },
          15s);
    }
    if (hung) {
      ADD_FAILURE() << "iteration " << done << " hung";
      for (PlannedRun& run : runs) {
        // Gives waiting reads some data, because the join below has no time limit of its own.
        if (run.stalled) run.stalled->Write(size_t{1} << 16);
      }
    }
    // The statuses are plain fields written by the runner, so they may be read only after this
    // join.
    runner.join();
    if (context != nullptr) {
      EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_OK);
    }
    for (const PlannedRun& run : runs) {
      SCOPED_TRACE("iteration " + std::to_string(done) + ", kind " +
                   std::to_string(static_cast<int>(run.kind)));
      EXPECT_TRUE(run.status == KORVANE_NATIVE_OK ||
                  run.status == KORVANE_NATIVE_CANCELLED)
          << run.status << " " << run.call.result.message;
      if (Stalls(run.kind)) {
        // Whether the request came from a cancel or from the destroy, a stalled run must report
        // it.
        EXPECT_EQ(run.status, KORVANE_NATIVE_CANCELLED);
      }
      if (run.status == KORVANE_NATIVE_CANCELLED) cancelled += 1;
    }
    if (::testing::Test::HasFailure()) break;
  }
  // The hook holds a pointer to the local progress, so it is removed before that goes out of
  // scope.
  fault::SetPointHook(nullptr, nullptr);
  ::testing::Test::RecordProperty("iterations", std::to_string(done));
  std::printf(
      "%llu iterations in %.1f s: %llu runs cancelled, %llu destroys while a "
      "call was inside\n",
      static_cast<unsigned long long>(done),
      std::chrono::duration<double>(Clock::now() - start).count(),
      static_cast<unsigned long long>(cancelled),
      static_cast<unsigned long long>(destroyed_inside));
  // Guards against a pass that tested almost nothing: with the default 200 iterations, at least 20
  // must have finished.
  EXPECT_GE(done, iterations / 10) << "the time budget ran out early";
  EXPECT_EQ(fault::LivePages(), pages);
#ifdef _WIN32
  DWORD handles_after = 0;
  ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &handles_after));
  EXPECT_EQ(handles_after, handles);
#else
  EXPECT_EQ(testing::CountOpenDescriptors(), descriptors);
  EXPECT_EQ(testing::CountRingMappings(), rings);
#endif
}

}  // namespace
}  // namespace kni
