// The completion-port loop: keeps up to D I/Os in flight, one per slot,
// resubmitting each slot as soon as its completion is seen.
#include "api/context.h"
#include "run/recorder.h"
#include "worker/worker_state.h"

namespace kni {
namespace {

constexpr uint32_t kDequeueTimeoutMs = 100;

void CancelOwnIo(Worker* worker) {
  if (worker->file != nullptr) os::CancelIoEx(worker->file);
}

// A failure found in the loop ends this worker only; the others go on.
void FailLoop(Worker* worker, uint32_t os_error, const char* message) {
  ReportFailure(worker, KORVANE_NATIVE_IO_FAILED, OsCode(os_error), message,
                FollowUp::kWorker);
}

void FailShortCompletion(Worker* worker, IoSlot* slot) {
  if (worker->null_target) {
    FailLoop(worker, 0, "Invalid null-target completion size");
    return;
  }
  uint32_t bytes = 0;
  const uint32_t code =
      os::GetOverlappedResult(worker->file, &slot->overlapped, &bytes,
                              /*wait=*/false)
          ? 0
          : os::LastError();
  FailLoop(worker, code, "Short or failed overlapped completion");
}

// Handles one dequeued batch: accounts, times and resubmits each full
// completion, and stops at the first failure.
void ProcessBatch(Worker* worker, uint32_t removed) {
  RunState* run = worker->run;
  korvane_native_worker_result& result = worker->result;
  const uint32_t block_size = run->config.block_size;
  // One timestamp for the whole batch.
  const int64_t timestamp = os::QueryCounter();
  worker->last_completion_qpc = timestamp;

  uint64_t batch_bytes = 0;
  for (uint32_t k = 0; k < removed; ++k) {
    const os::CompletionEntry& entry = worker->entries[k];
    auto* slot = reinterpret_cast<IoSlot*>(entry.overlapped);
    if (slot == nullptr) {
      // Checked before cancellation, so it applies while cancelling too.
      ReportFailure(worker, KORVANE_NATIVE_SYSTEM_FAILED, kKeepWorkerCode,
                    "Completion packet has no OVERLAPPED pointer",
                    FollowUp::kWorker);
      break;
    }
    if (worker->cancel_seen) continue;
    if (CancelRequested(run->context)) {
      // Also when the request came while this pass was already waiting: the
      // worker was cancelled whether or not a later pass runs.
      NoteCancellation(worker);
      continue;
    }
    const uint32_t bytes = entry.bytes_transferred;
    if (bytes != block_size) {
      FailShortCompletion(worker, slot);
      break;
    }
    result.bytes_transferred += bytes;
    result.operations_completed += 1;
    worker->latency.Complete(slot->sampled, slot->submit_qpc, timestamp,
                             run->qpc_frequency);
    batch_bytes += bytes;
    uint64_t offset;
    if (worker->scheduler.next_offset(&offset) &&
        !submit_io(worker, slot, offset)) {
      CancelOwnIo(worker);
      break;
    }
  }
  account_bytes(run, batch_bytes, timestamp);
}

}  // namespace

void RunCompletionPortLoop(Worker* worker) {
  RunState* run = worker->run;
  korvane_native_worker_result& result = worker->result;

  for (uint32_t k = 0; k < worker->queue_depth; ++k) {
    uint64_t offset;
    if (!worker->scheduler.next_offset(&offset)) break;
    if (!submit_io(worker, &worker->slots[k], offset)) break;
  }

  while (worker->in_flight > 0 && result.status == 0) {
    if (CancelRequested(run->context)) {
      NoteCancellation(worker);
      CancelOwnIo(worker);  // Again on every pass while the flag stands.
    }
    // I/O that ignores the cancellation is left to teardown, which keeps
    // the buffers it may still use.
    if (worker->cancel_seen && DrainTimeUp(worker)) break;
    uint32_t removed = 0;
    if (!os::DequeueCompletions(worker->port, worker->entries,
                                worker->dequeue_limit, &removed,
                                kDequeueTimeoutMs)) {
      const uint32_t error = os::LastError();
      if (error == os::kWaitTimeout) continue;
      FailLoop(worker, error, "GetQueuedCompletionStatusEx failed");
      break;
    }
    if (removed == 0) continue;
    worker->in_flight =
        removed > worker->in_flight ? 0 : worker->in_flight - removed;
    ProcessBatch(worker, removed);
  }
  SettleCancelledStatus(worker);
}

}  // namespace kni
