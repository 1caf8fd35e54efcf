#include "run/recorder.h"

#include "api/atomics.h"

namespace kni {
namespace {

// Writes one sample when the array has room, else counts a drop. Called with
// `window_lock` held.
void WriteSample(RunState* run, uint64_t total, int64_t timestamp) {
  if (run->throughput_windows != nullptr &&
      run->window_count < run->throughput_window_capacity) {
    korvane_native_throughput_window& sample =
        run->throughput_windows[run->window_count];
    sample.bytes = total;
    sample.seconds =
        SecondsBetween(TimeBase(run), timestamp, run->qpc_frequency);
    run->window_count += 1;
    run->last_window_bytes = total;
  } else {
    run->windows_dropped += 1;
  }
}

}  // namespace

void account_bytes(RunState* run, uint64_t bytes, int64_t timestamp) {
  const uint64_t window = run->config.throughput_window_bytes;
  if (window == 0 || bytes == 0) return;
  const uint64_t total = Atomic(run->bytes_accounted).fetch_add(bytes) + bytes;
  if (total < Atomic(run->next_window_threshold).load()) return;
  os::EnterLock(&run->window_lock);
  // The threshold only grows, so a stale read above merely brings us here.
  if (total >= Atomic(run->next_window_threshold).load()) {
    // Measured from the actual total: one sample however many thresholds
    // this call jumped over.
    Atomic(run->next_window_threshold).store(total + window);
    WriteSample(run, total, timestamp);
  }
  os::LeaveLock(&run->window_lock);
}

void record_final_window(RunState* run, int64_t end_timestamp) {
  if (run->config.throughput_window_bytes == 0) return;
  const uint64_t total = Atomic(run->bytes_accounted).load();
  if (total == 0 || total <= run->last_window_bytes) return;
  os::EnterLock(&run->window_lock);
  WriteSample(run, total, end_timestamp);
  os::LeaveLock(&run->window_lock);
}

}  // namespace kni
