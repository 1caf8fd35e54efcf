// Latency sampling: which I/Os a worker times, where their figures go and
// what the worker reports of them. Every function is pure or touches only
// the worker's own state; only the worker thread uses its LatencyState.
#ifndef KNI_WORKER_LATENCY_H_
#define KNI_WORKER_LATENCY_H_

#include <cstdint>

#include "korvane_native_io.h"
#include "platform/os.h"

namespace kni {

// A worker's part of the caller's latency-sample array.
struct LatencySlice {
  uint64_t start;   // first element
  uint64_t length;  // number of elements
};

// Worker i of w's slice of an array of `capacity` elements. The slices tile
// the array in worker order and differ in length by at most one. Empty, at
// element 0, when sampling is off, the array is absent or capacity is 0.
LatencySlice ComputeLatencySlice(uint32_t i, uint32_t w, uint64_t capacity,
                                 bool sampling, bool array_present);

// The worker result's latency_clock_mode: 0 without sampling; 2 when every
// completion is dequeued alone (dequeue limit 1) and so has its own
// timestamp; 1 when completions dequeued together share one.
uint32_t LatencyClockMode(bool sampling, uint32_t dequeue_limit);

// Every Nth submission timed from just before it is issued to its
// completion; values go into the worker's slice of the caller's array while
// it has room, and all of them into min, mean and max.
struct LatencyState {
  bool sampling;
  uint32_t sample_interval;  // 0 in the configuration is taken as 1.
  double* array;             // The caller's array, or null.
  uint64_t slice_start;      // o
  uint64_t slice_length;     // t
  uint64_t stored;
  uint64_t overflowed;
  double min;
  double max;
  double sum;

  // Set-up of a zeroed state for worker `index` of `workers`, with the
  // caller's array of `capacity` elements (or null).
  void SetUp(const korvane_native_config& config, uint32_t index,
             uint32_t workers, double* samples, uint64_t capacity);

  // Decides whether the submission after `submitted` earlier ones is timed
  // (the first one always is) and, when it is, reads the counter for it.
  void MarkSubmission(uint64_t submitted, uint32_t* sampled,
                      int64_t* submit_qpc) const {
    if (!sampling) {
      *sampled = 0;
      return;
    }
    *sampled = submitted % sample_interval == 0 ? 1 : 0;
    if (*sampled != 0) *submit_qpc = os::QueryCounter();
  }

  // Records the completion of a submission MarkSubmission timed.
  void Complete(uint32_t sampled, int64_t submit_qpc, int64_t completion_qpc,
                int64_t frequency) {
    if (sampling && sampled != 0) Record(submit_qpc, completion_qpc, frequency);
  }

  void Record(int64_t submit_qpc, int64_t completion_qpc, int64_t frequency) {
    // Divide first, then scale, as every timing figure does.
    const double latency = static_cast<double>(completion_qpc - submit_qpc) /
                           static_cast<double>(frequency) * 1000000.0;
    if (latency < min) min = latency;
    if (latency > max) max = latency;
    sum += latency;
    if (stored < slice_length) {
      array[slice_start + stored] = latency;
      stored += 1;
    } else {
      overflowed += 1;
    }
  }

  // Writes the counts and, when anything was timed, min, mean and max.
  void Publish(korvane_native_worker_result* result) const;
};

}  // namespace kni

#endif  // KNI_WORKER_LATENCY_H_
