#include "worker/worker.h"

#include "api/atomics.h"
#include "run/run_state.h"

namespace kni {

uint32_t WorkerRoutine(void* parameter) {
  auto* worker = static_cast<WorkerParameter*>(parameter);
  RunState* run = worker->run;
  korvane_native_worker_result result{};
  result.struct_size = KORVANE_NATIVE_WORKER_RESULT_SIZE;
  result.worker_index = worker->worker_index;

  // The start barrier: the last worker to count itself wakes the run.
  if (Atomic(run->ready_count).fetch_add(1) + 1 >=
      static_cast<int32_t>(run->worker_count)) {
    os::SetEvent(run->ready_event);
  }
  os::WaitForEvent(run->start_event, os::kInfinite);
  if (Atomic(run->setup_failed).load() != 0) {
    result.status = KORVANE_NATIVE_SYSTEM_FAILED;
  } else if (CancelRequested(run->context)) {
    result.status = KORVANE_NATIVE_CANCELLED;
  }

  run->worker_results[worker->worker_index] = result;
  return 0;
}

}  // namespace kni
