// The one record that every worker of a run shares.
#ifndef KNI_RUN_RUN_STATE_H_
#define KNI_RUN_RUN_STATE_H_

#include <cstdint>

#include "api/atomics.h"
#include "api/context.h"
#include "korvane_native_io.h"
#include "platform/os.h"

namespace kni {

// Lives on the orchestrator's stack for the length of one run. Fields written
// before the worker threads start are read by them without locks; the
// counters marked atomic are only touched through Atomic(); the latch and the
// recorder have their own locks.
struct RunState {
  Context* context;
  const os::PathChar* target_path;
  korvane_native_config config;  // The run's private copy.
  const uint64_t* offsets;
  uint64_t offset_count;
  uint32_t worker_count;
  os::Event* start_event;
  os::Event* ready_event;
  int64_t qpc_frequency;
  int64_t start_qpc;
  int32_t ready_count;   // Atomic.
  int32_t setup_failed;  // Atomic.

  // First-error latch.
  uint32_t error_status;   // Atomic.
  uint32_t error_os_code;  // Atomic.
  os::Lock error_lock;
  char error_message[KORVANE_NATIVE_MESSAGE_CAPACITY];

  korvane_native_worker_result* worker_results;
  double* latency_samples;
  uint64_t latency_sample_capacity;
  korvane_native_throughput_window* throughput_windows;
  uint64_t throughput_window_capacity;

  // Written by every worker on every batch: each on a line of its own.
  alignas(64) uint64_t bytes_accounted;     // Atomic.
  alignas(64) int64_t first_submit_qpc;     // Atomic; 0 until any submission.
  alignas(64) int64_t last_completion_qpc;  // Atomic; 0 until any completion.
  // Throughput-window recorder; the threshold is read outside the lock.
  alignas(64) uint64_t next_window_threshold;  // Atomic.
  uint64_t window_count;
  uint64_t windows_dropped;
  uint64_t last_window_bytes;
  os::Lock window_lock;
};

// What a worker thread is started with.
struct WorkerParameter {
  RunState* run;
  uint32_t worker_index;
};

// The base of every elapsed-time figure: the earliest first submission of
// any worker once there is one, else the moment the workers were released.
inline int64_t TimeBase(RunState* run) {
  int64_t first = Atomic(run->first_submit_qpc).load();
  return first > 0 ? first : run->start_qpc;
}

inline double SecondsBetween(int64_t from, int64_t to, int64_t frequency) {
  return static_cast<double>(to - from) / static_cast<double>(frequency);
}

}  // namespace kni

#endif  // KNI_RUN_RUN_STATE_H_
