/*
 * Carries one worker thread through its life: a zeroed Worker goes through set-up, the barrier and
 * one of two loops, and teardown follows even when a step fails.
 */
#include "worker/worker.h"

#include <cstring>

#include "worker/worker_state.h"

namespace kni {

uint32_t WorkerRoutine(void* parameter) {
  const auto* start = static_cast<const WorkerParameter*>(parameter);
  Worker worker;
  std::memset(static_cast<void*>(&worker), 0, sizeof(worker));
  worker.run = start->run;
  worker.index = start->worker_index;
  if (SetUpWorker(&worker) && PassStartBarrier(&worker)) {
    if (worker.queue_depth_one) {
      RunQueueDepthOneLoop(&worker);
    } else {
      RunCompletionPortLoop(&worker);
    }
  }
  TearDownWorker(&worker);
  return 0;
}

}  // namespace kni
