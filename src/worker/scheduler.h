// The offset scheduler: where each I/O of a worker goes, and when the worker
// stops.
#ifndef KNI_WORKER_SCHEDULER_H_
#define KNI_WORKER_SCHEDULER_H_

#include <cstdint>

#include "korvane_native_io.h"

namespace kni {

// What a worker's scheduler needs, all fixed before the worker's first I/O.
// The pointed-to objects must outlive the scheduler.
struct SchedulerInputs {
  const korvane_native_config* config;
  const uint64_t* ring;   // the caller's offset ring
  uint64_t ring_length;   // Q
  uint32_t worker_count;  // W, the workers the run started
  uint32_t worker_index;  // i
  uint64_t share;         // S, from OffsetShare
  // The run's earliest first submission, 0 until there is one. Other workers
  // lower it with atomic compare-exchanges; it is only loaded atomically here.
  int64_t* first_submit_qpc;
  int64_t start_qpc;      // the counter at the start barrier
  int64_t qpc_frequency;  // counter ticks per second
  // The worker's own live counters, raised by its I/O loop on this thread.
  const uint64_t* operations_submitted;
  const uint64_t* bytes_transferred;
};

// Yields a worker's offsets one I/O at a time. A bounded run (no byte target
// and no minimum duration) makes one pass over the worker's share and never
// reads the clock. A limited run cycles the share until the time cap, the
// byte cap on submitted bytes, or the target (completed bytes and minimum
// duration together) stops it. With random offsets, each offset is a block of
// the random domain drawn from one SplitMix64 stream that all workers share,
// worker i taking outputs i, i + W, i + 2W, and so on.
// Thread-compatible: one worker thread sets it up and uses it alone.
class OffsetScheduler {
 public:
  // Prepares a new run; the inputs must satisfy run validation.
  void Setup(const SchedulerInputs& inputs);

  // snake_case marks an operation several steps of a run share, not a helper.
  // Stores the next I/O's byte offset and returns true, or returns false to
  // stop and leaves *offset unchanged. Every call is evaluated afresh.
  bool next_offset(uint64_t* offset);

 private:
  uint64_t RandomOffset();

  const uint64_t* ring_;
  int64_t* first_submit_qpc_;
  const uint64_t* operations_submitted_;
  const uint64_t* bytes_transferred_;
  uint64_t share_;
  uint64_t cursor_;
  uint64_t draw_index_;
  // Ring index of share position c: ring_first_ + c * ring_stride_.
  uint64_t ring_first_;
  uint64_t ring_stride_;
  uint64_t block_size_;
  uint64_t min_bytes_share_;
  uint64_t max_bytes_share_;
  double min_seconds_;
  double max_seconds_;
  int64_t start_qpc_;
  double qpc_frequency_;
  uint64_t seed_;
  uint64_t random_base_;
  uint64_t random_blocks_;  // random_address_span / block_size
  uint32_t worker_count_;
  uint32_t worker_index_;
  bool limited_;
  bool random_;
};

}  // namespace kni

#endif  // KNI_WORKER_SCHEDULER_H_
