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
  int64_t qpc_frequency;  // counter ticks per second, always positive
  // The worker's own live counters, raised by its I/O loop on this thread.
  const uint64_t* operations_submitted;
  const uint64_t* bytes_transferred;
};

// The first elapsed tick count d at which double(d) / frequency >= seconds
// (ticks are signed; frequency > 0), or none when not even the largest count
// gets there. Since converting d and dividing by a positive frequency never
// decrease as d grows, comparing d with this count gives exactly the outcome
// of that division and comparison, NaN and infinities included.
struct TickThreshold {
  bool reachable;
  int64_t first;

  bool ReachedBy(int64_t ticks) const { return reachable && ticks >= first; }
};
TickThreshold FirstTicksAtLeast(double seconds, double frequency);

// z mod n, for n >= 1, with `reciprocal` = (2^64 - 1) / n from
// ReciprocalOf: the high half of z * reciprocal is z / n or one less, so one
// subtraction corrects the remainder. A multiply costs a fraction of a 64-bit
// division, and the result is the same for every z.
inline uint64_t ReciprocalOf(uint64_t n) { return UINT64_MAX / n; }
inline uint64_t RemainderBy(uint64_t z, uint64_t n, uint64_t reciprocal) {
  const auto quotient = static_cast<uint64_t>(
      (static_cast<unsigned __int128>(z) * reciprocal) >> 64);
  const uint64_t remainder = z - quotient * n;
  return remainder >= n ? remainder - n : remainder;
}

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
  // The time cap and the minimum duration as elapsed tick counts.
  TickThreshold time_cap_;
  TickThreshold min_duration_;
  int64_t start_qpc_;
  uint64_t seed_;
  uint64_t random_base_;
  uint64_t random_blocks_;  // random_address_span / block_size
  uint64_t random_reciprocal_;
  uint32_t worker_count_;
  uint32_t worker_index_;
  bool limited_;
  bool random_;
};

}  // namespace kni

#endif  // KNI_WORKER_SCHEDULER_H_
