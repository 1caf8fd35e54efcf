/*
 * Divides the caller's sample array among workers, prepares each worker's sampling state and turns
 * its running totals into reported figures.
 */
#include "worker/latency.h"

namespace kni {

LatencySlice ComputeLatencySlice(uint32_t i, uint32_t w, uint64_t capacity,
                                 bool sampling, bool array_present) {
  if (!sampling || !array_present || capacity == 0) return {0, 0};
  // Unsigned 64-bit products: exact for any array that can exist, since
  // i < w <= 64.
  const uint64_t start = i * capacity / w;
  // The end is the next worker's start, so rounding leaves no gap: capacity 10 for 3 workers gives
  // 0..3, 3..6 and 6..10, end excluded.
  const uint64_t end = (i + 1ull) * capacity / w;
  return {start, end - start};
}

uint32_t LatencyClockMode(bool sampling, uint32_t dequeue_limit) {
  if (!sampling) return 0;
  return dequeue_limit == 1 ? 2 : 1;
}

void LatencyState::SetUp(const korvane_native_config& config, uint32_t index,
                         uint32_t workers, double* samples, uint64_t capacity) {
  sampling = (config.flags & KORVANE_FLAG_NATIVE_LATENCY_SAMPLES) != 0;
  sample_interval =
      config.latency_sample_interval == 0 ? 1 : config.latency_sample_interval;
  array = samples;
  // Starts above any real latency, so the first sample replaces it; max and sum rely on the state
  // being zeroed.
  min = 1e300;
  const LatencySlice slice = ComputeLatencySlice(index, workers, capacity,
                                                 sampling, samples != nullptr);
  slice_start = slice.start;
  slice_length = slice.length;
}

void LatencyState::Publish(korvane_native_worker_result* result) const {
  result->latency_samples_stored = stored;
  result->latency_samples_overflowed = overflowed;
  // The sum includes overflowed samples, so the mean must count them too. With none measured, the
  // 1e300 start value stays unpublished.
  const uint64_t measured = stored + overflowed;
  if (measured > 0) {
    result->latency_min_us = min;
    result->latency_mean_us = sum / static_cast<double>(measured);
    result->latency_max_us = max;
  }
}

}  // namespace kni
