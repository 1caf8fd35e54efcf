// The queue-depth-1 loop: a single worker on a file issues one I/O at a time
// on slot 0 and waits for it, so every latency is a per-I/O figure.
#include "api/context.h"
#include "run/recorder.h"
#include "worker/worker_state.h"

namespace kni {
namespace {

// Every failure here stops the run, not only this worker.
void FailQueueDepthOne(Worker* worker, uint32_t os_error, const char* message) {
  ReportFailure(worker, KORVANE_NATIVE_IO_FAILED, os_error, message);
  RequestCancel(worker->run->context);
}

}  // namespace

void RunQueueDepthOneLoop(Worker* worker) {
  RunState* run = worker->run;
  korvane_native_worker_result& result = worker->result;
  IoSlot& slot = worker->slots[0];
  const uint32_t block_size = run->config.block_size;
  const bool write = run->config.io_mode == 1;
  LatencyState& latency = worker->latency;
  bool cancel_seen = false;

  for (;;) {
    if (CancelRequested(run->context)) {
      cancel_seen = true;
      break;
    }
    uint64_t offset;
    if (!worker->scheduler.next_offset(&offset)) break;
    PrepareSubmission(worker, &slot, offset);

    const bool done = write ? os::WriteFile(worker->file, slot.buffer,
                                            block_size, &slot.overlapped)
                            : os::ReadFile(worker->file, slot.buffer,
                                           block_size, &slot.overlapped);
    if (!done) {
      const uint32_t error = os::LastError();
      if (error != os::kErrorIoPending) {
        FailQueueDepthOne(worker, error,
                          "QD1 ReadFile/WriteFile submission failed");
        break;
      }
    }
    result.operations_submitted += 1;
    worker->in_flight = 1;

    uint32_t bytes = 0;
    const bool finished = os::GetOverlappedResult(
        worker->file, &slot.overlapped, &bytes, /*wait=*/true);
    worker->in_flight = 0;
    if (!finished) {
      const uint32_t error = os::LastError();
      if (CancelRequested(run->context) ||
          error == os::kErrorOperationAborted) {
        cancel_seen = true;  // A cancellation, not an error.
        break;
      }
      FailQueueDepthOne(worker, error, "QD1 GetOverlappedResult failed");
      break;
    }
    const int64_t timestamp = os::QueryCounter();
    worker->last_completion_qpc = timestamp;
    if (bytes != block_size) {
      // The latch gets no code; the worker's own code stays as it was.
      result.status = KORVANE_NATIVE_IO_FAILED;
      latch_error(run, KORVANE_NATIVE_IO_FAILED, 0,
                  "Short QD1 overlapped completion");
      RequestCancel(run->context);
      break;
    }
    result.bytes_transferred += bytes;
    result.operations_completed += 1;
    if (latency.sampling && slot.sampled != 0) {
      latency.Record(slot.submit_qpc, timestamp, run->qpc_frequency);
    }
    account_bytes(run, bytes, timestamp);
  }
  if (cancel_seen && result.status == 0) {
    result.status = KORVANE_NATIVE_CANCELLED;
  }
}

}  // namespace kni
