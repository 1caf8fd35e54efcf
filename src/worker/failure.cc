// The one way a worker reports a failure.
#include "api/atomics.h"
#include "api/context.h"
#include "worker/worker_state.h"

namespace kni {

void ReportFailure(Worker* worker, uint32_t status, FailureCode code,
                   const char* message, FollowUp follow_up) {
  worker->result.status = status;
  // The latch below still receives code.value when the worker keeps its own code.
  if (!code.keep_worker_code) worker->result.os_error = code.value;
  latch_error(worker->run, status, code.value, message);
  switch (follow_up) {
    case FollowUp::kWorker:
      if (worker->file != nullptr) os::CancelIoEx(worker->file);
      break;
    case FollowUp::kRun:
      RequestCancel(worker->run->context);
      break;
    case FollowUp::kSetUp:
      // Raised before the worker is counted ready, so that whoever waits for that count can
      // already see the failure.
      Atomic(worker->run->setup_failed).exchange(1);
      CountReady(worker);
      break;
  }
}

}  // namespace kni
