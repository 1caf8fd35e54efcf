// Latency sampling seen through whole runs: slices, clock modes, intervals
// and the figures of workers and runs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "korvane_native_io.h"
#include "support/engine_support.h"
#include "support/files.h"
#include "support/run_call.h"

namespace kni {
namespace {

using testing::ContextHolder;
using testing::RunCall;

// Negative, which no measured latency can be, so a test can tell an element the run wrote from one
// it left alone.
constexpr double kUntouched = -7.0;

// Builds a run with sampling on and `capacity` + 4 latencies, all preset to kUntouched. With
// `array` false, RunWithCapacity hands over a null pointer instead of the vector.
RunCall SampledRun(uint64_t ring, uint64_t capacity, bool array = true) {
  RunCall call;
  call.config.flags |= KORVANE_FLAG_NATIVE_LATENCY_SAMPLES;
  call.ring = testing::Ring(ring);
  call.latencies.assign(capacity + 4, kUntouched);
  call.latency_array = array;
  // The array handed over is `capacity` long; the rest guards its end.
  call.latencies.resize(capacity + 4);
  return call;
}

// Calls the entry point directly so that the capacity passed is the caller's figure and not the
// vector's size, which is 4 larger. The result is renewed first, and `context` must outlive the
// call.
uint32_t RunWithCapacity(RunCall& call, korvane_native_context* context,
                         uint64_t capacity) {
  call.result = testing::FreshResult();
  return korvane_native_run_iocp(
      context, call.path.c_str(), call.ring.data(), call.ring.size(),
      &call.config, &call.result, call.workers.data(),
      static_cast<uint32_t>(call.workers.size()),
      call.latency_array ? call.latencies.data() : nullptr, capacity, nullptr,
      0);
}

// Worker i's slice starts at floor(i * M / W) for M elements and W workers, and ends where the
// next one starts.
TEST(LatencyTest, SlicesTileTheArrayInWorkerOrder) {
  struct Case {
    uint64_t capacity;
    std::vector<uint64_t> starts;
  };
  // With M = 10 and W = 4 the starts are 0, 2.5, 5 and 7.5 rounded down, so the slices hold 2, 3,
  // 2 and 3 samples. With M = 3 they hold 0, 1, 1 and 1.
  for (const Case& c : {Case{10, {0, 2, 5, 7}}, Case{3, {0, 0, 1, 2}}}) {
    SCOPED_TRACE(c.capacity);
    ContextHolder context;
    RunCall call = SampledRun(400, c.capacity);
    call.config.worker_count = 4;
    ASSERT_EQ(RunWithCapacity(call, context.get(), c.capacity),
              KORVANE_NATIVE_OK);
    uint64_t stored = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(call.workers[i].latency_slice_start, c.starts[i]);
      stored += call.workers[i].latency_samples_stored;
      // The 400 entries are split evenly over 4 workers, and a timed operation is counted either
      // as stored or as overflowed, so the two add up to 100.
      EXPECT_EQ(call.workers[i].latency_samples_stored +
                    call.workers[i].latency_samples_overflowed,
                100u);
    }
    // No slice holds more than 3 samples and each worker has 100 to offer, so every slice fills
    // up.
    EXPECT_EQ(stored, c.capacity);
    EXPECT_EQ(call.result.latency_samples_stored, c.capacity);
    EXPECT_EQ(call.result.latency_samples_overflowed, 400 - c.capacity);
    // A gap between two slices would still hold the negative kUntouched.
    for (uint64_t k = 0; k < c.capacity; ++k) {
      EXPECT_GE(call.latencies[k], 0.0);
    }
    for (uint64_t k = c.capacity; k < call.latencies.size(); ++k) {
      EXPECT_EQ(call.latencies[k], kUntouched);
    }
    // Worker 0's slice is empty when M < W: everything overflowed.
    if (c.capacity == 3) {
      EXPECT_EQ(call.workers[0].latency_samples_stored, 0u);
    }
  }
}

// The array and its capacity are handed over as usual, and only the flag is cleared, so the flag
// alone must keep the run from writing samples.
TEST(LatencyTest, OffMeasuresNothing) {
  ContextHolder context;
  RunCall call = SampledRun(50, 20);
  call.config.flags &= ~KORVANE_FLAG_NATIVE_LATENCY_SAMPLES;
  ASSERT_EQ(RunWithCapacity(call, context.get(), 20), KORVANE_NATIVE_OK);
  EXPECT_EQ(call.workers[0].latency_clock_mode, 0u);
  EXPECT_EQ(call.workers[0].latency_slice_start, 0u);
  EXPECT_EQ(call.result.latency_samples_stored, 0u);
  EXPECT_EQ(call.result.latency_samples_overflowed, 0u);
  EXPECT_EQ(call.result.latency_mean_us, 0.0);
  // Covers the 20 elements handed over as well as the 4 guards.
  for (double value : call.latencies) EXPECT_EQ(value, kUntouched);
}

// Minimum, mean and maximum come from every timed operation, not just the stored ones, so they
// must hold even when there is no room to store a sample.
TEST(LatencyTest, WithoutAnArrayEverythingOverflowsButFiguresStay) {
  for (bool array : {false, true}) {
    SCOPED_TRACE(array ? "capacity 0" : "no array");
    ContextHolder context;
    RunCall call = SampledRun(50, 0, array);
    ASSERT_EQ(RunWithCapacity(call, context.get(), 0), KORVANE_NATIVE_OK);
    EXPECT_EQ(call.result.latency_samples_stored, 0u);
    EXPECT_EQ(call.result.latency_samples_overflowed, 50u);
    EXPECT_GT(call.result.latency_max_us, 0.0);
    EXPECT_LE(call.result.latency_min_us, call.result.latency_mean_us);
    EXPECT_LE(call.result.latency_mean_us, call.result.latency_max_us);
  }
}

// The count starts with the first submission, so interval n times ceil(40 / n) of the 40. For 3
// that is submissions 0, 3, ..., 39, which makes 14, and for 1000 just the first. Interval 0 acts
// like 1.
TEST(LatencyTest, EveryNthSubmissionIsTimed) {
  struct Case {
    uint32_t interval;
    uint64_t expected;
  };
  for (const Case& c :
       {Case{0, 40}, Case{1, 40}, Case{4, 10}, Case{3, 14}, Case{1000, 1}}) {
    SCOPED_TRACE(c.interval);
    ContextHolder context;
    // Room for 100 samples exceeds the 40 operations, so nothing overflows and the stored count
    // equals the timed count.
    RunCall call = SampledRun(40, 100);
    call.config.latency_sample_interval = c.interval;
    ASSERT_EQ(RunWithCapacity(call, context.get(), 100), KORVANE_NATIVE_OK);
    EXPECT_EQ(call.workers[0].latency_samples_stored, c.expected);
  }
}

// Mode 2 is expected where a dequeue can return just one completion, through a batch of 1 or a
// queue depth of 1, and mode 1 where it can return several.
TEST(LatencyTest, ClockModeFollowsTheDequeueLimit) {
  struct Case {
    const char* name;
    uint32_t depth, batch, workers;
    uint32_t mode;
  };
  for (const Case& c : {Case{"depth 8, batch 0", 8, 0, 1, 1},
                        Case{"depth 8, batch 1", 8, 1, 1, 2},
                        Case{"depth 8, batch 3", 8, 3, 1, 1},
                        Case{"depth 1, port path", 1, 0, 2, 2}}) {
    SCOPED_TRACE(c.name);
    ContextHolder context;
    RunCall call = SampledRun(16, 32);
    call.config.queue_depth = c.depth;
    call.config.completion_batch = c.batch;
    call.config.worker_count = c.workers;
    ASSERT_EQ(RunWithCapacity(call, context.get(), 32), KORVANE_NATIVE_OK);
    for (uint32_t i = 0; i < c.workers; ++i) {
      EXPECT_EQ(call.workers[i].latency_clock_mode, c.mode);
    }
  }
}

TEST(LatencyTest, TheRunMeanWeighsWorkersByTheirCounts) {
  ContextHolder context;
  RunCall call = SampledRun(300, 0, false);
  call.config.worker_count = 3;
  call.ring = testing::Ring(300);
  ASSERT_EQ(RunWithCapacity(call, context.get(), 0), KORVANE_NATIVE_OK);
  double weighted = 0;
  uint64_t count = 0;
  double minimum = 1e300, maximum = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    const auto& w = call.workers[i];
    // With no array nothing is stored, so the weight has to include the overflowed samples.
    const uint64_t n = w.latency_samples_stored + w.latency_samples_overflowed;
    weighted += static_cast<double>(n) * w.latency_mean_us;
    count += n;
    minimum = std::fmin(minimum, w.latency_min_us);
    maximum = std::fmax(maximum, w.latency_max_us);
  }
  // The mean is rounded along the way, so it is compared within a few units in the last place.
  // Minimum and maximum are picked from the workers' values unchanged and must match exactly.
  EXPECT_DOUBLE_EQ(call.result.latency_mean_us, weighted / count);
  EXPECT_EQ(call.result.latency_min_us, minimum);
  EXPECT_EQ(call.result.latency_max_us, maximum);
}

}  // namespace
}  // namespace kni
