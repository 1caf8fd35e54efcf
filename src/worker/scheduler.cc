#include "worker/scheduler.h"

#include "api/atomics.h"
#include "platform/os.h"
#include "worker/plan.h"

namespace kni {

TickThreshold FirstTicksAtLeast(double seconds, double frequency) {
  // Counts are searched with their sign bit flipped: unsigned order over
  // these biased counts is the signed order of the counts.
  constexpr uint64_t kSignBit = uint64_t{1} << 63;
  const auto accepts = [&](uint64_t biased) {
    const auto ticks = static_cast<int64_t>(biased ^ kSignBit);
    return double(ticks) / frequency >= seconds;
  };
  if (!accepts(UINT64_MAX)) return {false, 0};
  uint64_t low = 0;
  uint64_t high = UINT64_MAX;
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    if (accepts(middle)) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return {true, static_cast<int64_t>(low ^ kSignBit)};
}

void OffsetScheduler::Setup(const SchedulerInputs& inputs) {
  const korvane_native_config& config = *inputs.config;
  ring_ = inputs.ring;
  first_submit_qpc_ = inputs.first_submit_qpc;
  operations_submitted_ = inputs.operations_submitted;
  bytes_transferred_ = inputs.bytes_transferred;
  share_ = inputs.share;
  cursor_ = 0;
  draw_index_ = 0;
  const RingShare part =
      PartitionRing(inputs.ring_length, inputs.worker_count,
                    inputs.worker_index, config.partition_mode);
  ring_first_ = part.first;
  ring_stride_ = part.stride;
  block_size_ = config.block_size;
  // Only the workers that do I/O share the byte figures; otherwise a run
  // with empty shares would deliver only part of its target.
  const uint32_t sharing = WorkersWithAShare(
      inputs.ring_length, inputs.worker_count, config.partition_mode);
  min_bytes_share_ = CeilingDivide(config.min_bytes, sharing);
  max_bytes_share_ = CeilingDivide(config.max_bytes, sharing);
  // Ordered comparisons: a NaN duration is never reached, and a cap that is
  // not positive is no cap.
  const double frequency = double(inputs.qpc_frequency);
  time_cap_ = config.max_seconds > 0
                  ? FirstTicksAtLeast(config.max_seconds, frequency)
                  : TickThreshold{false, 0};
  min_duration_ = FirstTicksAtLeast(config.min_seconds, frequency);
  start_qpc_ = inputs.start_qpc;
  seed_ = config.seed;
  random_base_ = config.random_address_base;
  random_ = (config.flags & KORVANE_FLAG_NATIVE_RANDOM_OFFSETS) != 0;
  random_blocks_ = random_ ? config.random_address_span / block_size_ : 0;
  random_reciprocal_ = random_ ? ReciprocalOf(random_blocks_) : 0;
  worker_count_ = inputs.worker_count;
  worker_index_ = inputs.worker_index;
  limited_ = config.min_bytes != 0 || config.min_seconds > 0;
}

bool OffsetScheduler::next_offset(uint64_t* offset) {
  if (share_ == 0) return false;
  if (!limited_) {
    if (cursor_ >= share_) return false;
  } else {
    // A stale time base only shifts the clock, so a relaxed load suffices.
    const int64_t first_submit =
        Atomic(*first_submit_qpc_).load(std::memory_order_relaxed);
    const int64_t base = first_submit > 0 ? first_submit : start_qpc_;
    // Elapsed seconds are compared as ticks; see TickThreshold.
    const int64_t elapsed = os::QueryCounter() - base;
    if (time_cap_.ReachedBy(elapsed)) return false;
    if (max_bytes_share_ != 0 &&
        block_size_ * *operations_submitted_ >= max_bytes_share_) {
      return false;
    }
    if (*bytes_transferred_ >= min_bytes_share_ &&
        min_duration_.ReachedBy(elapsed)) {
      return false;
    }
  }
  *offset =
      random_ ? RandomOffset() : ring_[ring_first_ + cursor_ * ring_stride_];
  if (++cursor_ == share_ && limited_) cursor_ = 0;
  return true;
}

uint64_t OffsetScheduler::RandomOffset() {
  const uint64_t k = draw_index_ * worker_count_ + worker_index_;
  ++draw_index_;
  uint64_t z = seed_ + (k + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return random_base_ +
         block_size_ * RemainderBy(z, random_blocks_, random_reciprocal_);
}

}  // namespace kni
