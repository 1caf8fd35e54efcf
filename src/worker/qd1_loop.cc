// The queue-depth-1 loop: a single worker on a file issues one I/O at a time
// on slot 0 and waits for it, so every latency is a per-I/O figure.
#include "api/context.h"
#include "run/recorder.h"
#include "worker/worker_state.h"

namespace kni {
namespace {

// The wait for an I/O wakes this often to look for a cancellation that
// CancelIoEx could not deliver, and for the end of the drain deadline.
constexpr uint32_t kWaitSliceMs = 100;

// Every failure here stops the run, not only this worker.
void FailQueueDepthOne(Worker* worker, FailureCode code, const char* message) {
  ReportFailure(worker, KORVANE_NATIVE_IO_FAILED, code, message,
                FollowUp::kRun);
}

// Aborts the worker's own I/O once, when it first sees the cancellation.
void NoteCancellationAndAbort(Worker* worker) {
  if (worker->cancel_seen) return;
  NoteCancellation(worker);
  os::CancelIoEx(worker->file);
}

enum class WaitOutcome { kFinished, kFailed, kAbandoned };

// Waits for slot 0's I/O. kFailed leaves the wait's error code for
// LastError; kAbandoned means the I/O ignored a cancellation for the whole
// drain deadline and is still in flight.
WaitOutcome WaitForIo(Worker* worker, uint32_t* bytes) {
  Context* context = worker->run->context;
  for (;;) {
    *bytes = 0;
    if (os::WaitForOverlappedResult(worker->file, &worker->slots[0].overlapped,
                                    bytes, kWaitSliceMs)) {
      return WaitOutcome::kFinished;
    }
    const uint32_t error = os::LastError();
    if (error != os::kWaitTimeout) {
      os::SetLastError(error);
      return WaitOutcome::kFailed;
    }
    if (CancelRequested(context)) NoteCancellationAndAbort(worker);
    if (worker->cancel_seen && DrainTimeUp(worker)) {
      return WaitOutcome::kAbandoned;
    }
  }
}

}  // namespace

void RunQueueDepthOneLoop(Worker* worker) {
  RunState* run = worker->run;
  korvane_native_worker_result& result = worker->result;
  IoSlot& slot = worker->slots[0];
  const uint32_t block_size = run->config.block_size;
  const bool write = run->config.io_mode == 1;
  LatencyState& latency = worker->latency;

  for (;;) {
    if (CancelRequested(run->context)) {
      NoteCancellation(worker);
      break;
    }
    uint64_t offset;
    if (!worker->scheduler.next_offset(&offset)) break;
    PrepareSubmission(worker, &slot, offset);

    os::ReachPoint(os::TestPoint::kQueueDepthOneIssue);
    const bool done = write ? os::WriteFile(worker->file, slot.buffer,
                                            block_size, &slot.overlapped)
                            : os::ReadFile(worker->file, slot.buffer,
                                           block_size, &slot.overlapped);
    if (!done) {
      const uint32_t error = os::LastError();
      if (error != os::kErrorIoPending) {
        FailQueueDepthOne(worker, OsCode(error),
                          "QD1 ReadFile/WriteFile submission failed");
        break;
      }
    }
    result.operations_submitted += 1;
    worker->in_flight = 1;
    // A cancellation that came after the test above found no I/O to abort;
    // the flag is set before the registry walk, so testing it again here
    // closes that window.
    if (CancelRequested(run->context)) NoteCancellationAndAbort(worker);

    uint32_t bytes = 0;
    const WaitOutcome outcome = WaitForIo(worker, &bytes);
    if (outcome == WaitOutcome::kAbandoned) break;  // Still in flight.
    worker->in_flight = 0;
    if (outcome == WaitOutcome::kFailed) {
      const uint32_t error = os::LastError();
      if (CancelRequested(run->context) ||
          error == os::kErrorOperationAborted) {
        NoteCancellation(worker);  // A cancellation, not an error.
        break;
      }
      FailQueueDepthOne(worker, OsCode(error),
                        "QD1 GetOverlappedResult failed");
      break;
    }
    const int64_t timestamp = os::QueryCounter();
    worker->last_completion_qpc = timestamp;
    if (bytes != block_size) {
      FailQueueDepthOne(worker, kKeepWorkerCode,
                        "Short QD1 overlapped completion");
      break;
    }
    result.bytes_transferred += bytes;
    result.operations_completed += 1;
    latency.Complete(slot.sampled, slot.submit_qpc, timestamp,
                     run->qpc_frequency);
    account_bytes(run, bytes, timestamp);
  }
  SettleCancelledStatus(worker);
}

}  // namespace kni
