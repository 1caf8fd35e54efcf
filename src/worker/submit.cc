// Issuing one I/O on one io slot.
#include "api/atomics.h"
#include "worker/worker_state.h"

namespace kni {

bool submit_io(Worker* worker, IoSlot* slot, uint64_t offset) {
  RunState* run = worker->run;
  korvane_native_worker_result& result = worker->result;
  // Must run before operations_submitted is raised: it recognises the first submission by a count
  // of 0 and passes the count on to the latency sampling.
  PrepareSubmission(worker, slot, offset);
  os::Overlapped& overlapped = slot->overlapped;
  const uint32_t block_size = run->config.block_size;
  const char* message;
  uint32_t error;
  if (worker->null_target) {
    // The block size is posted as the byte count, so the completion looks like a full transfer.
    if (os::PostCompletion(worker->port, block_size, &overlapped)) {
      result.operations_submitted += 1;
      worker->in_flight += 1;
      return true;
    }
    error = os::LastError();
    message = "PostQueuedCompletionStatus failed for null target";
  } else {
    const bool done =
        run->config.io_mode == 1
            ? os::WriteFile(worker->file, slot->buffer, block_size, &overlapped)
            : os::ReadFile(worker->file, slot->buffer, block_size, &overlapped);
    error = done ? 0 : os::LastError();
    if (done || error == os::kErrorIoPending) {
      // Also an I/O that finished at once completes through the port.
      result.operations_submitted += 1;
      // Raised only for an accepted I/O. A refused one yields no completion, and counting it would
      // make teardown wait for it and then keep the buffers.
      worker->in_flight += 1;
      return true;
    }
    message = "ReadFile/WriteFile submission failed";
  }
  ReportFailure(worker, KORVANE_NATIVE_IO_FAILED, OsCode(error), message,
                FollowUp::kRun);
  return false;
}

}  // namespace kni
