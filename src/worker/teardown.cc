// Worker teardown: brings what is still in flight to an end, gives back the
// registry entry, the file and the port, frees the buffers when no I/O can
// still refer to them, and publishes the worker's figures.
#include "api/atomics.h"
#include "api/context.h"
#include "worker/worker_state.h"

namespace kni {
namespace {

constexpr uint32_t kDrainTimeoutMs = 25;
constexpr uint32_t kDrainEntries = 64;

// Takes completions off the port, only counting them, until the drain's
// deadline; a cancelled loop has started it already, so that the worker
// waits kDrainDeadlineMs in all.
void Drain(Worker* worker) {
  os::CompletionEntry entries[kDrainEntries];
  StartDrainDeadline(worker);
  while (worker->in_flight > 0) {
    if (DrainTimeUp(worker)) return;
    uint32_t removed = 0;
    if (os::DequeueCompletions(worker->port, entries, kDrainEntries, &removed,
                               kDrainTimeoutMs)) {
      worker->in_flight =
          removed > worker->in_flight ? 0 : worker->in_flight - removed;
    } else if (os::LastError() != os::kWaitTimeout) {
      return;
    }
  }
}

}  // namespace

void TearDownWorker(Worker* worker) {
  if (worker->file != nullptr && worker->in_flight > 0) {
    os::CancelIoEx(worker->file);
  }
  if (worker->port != nullptr && worker->in_flight > 0) Drain(worker);
  if (worker->file != nullptr) {
    // Out of the registry first, so a cancellation never meets a closed
    // handle.
    unregister_handle(worker->run->context, worker->file);
    os::CloseFile(worker->file);
    worker->file = nullptr;
  }
  if (worker->port != nullptr) {
    os::ClosePort(worker->port);
    worker->port = nullptr;
  }
  // I/O that never completed may still refer to its OVERLAPPED and buffer:
  // then the memory stays allocated for the rest of the process.
  if (worker->in_flight == 0) {
    if (worker->entries != nullptr) os::FreePages(worker->entries);
    if (worker->slots != nullptr) os::FreePages(worker->slots);
    if (worker->data != nullptr) os::FreePages(worker->data);
  }

  // The counter is monotonic, so the worker's latest timestamp is the
  // largest it saw; raising the run's once gives the run the same maximum.
  if (worker->last_completion_qpc != 0) {
    AtomicRaise(worker->run->last_completion_qpc, worker->last_completion_qpc);
  }

  korvane_native_worker_result& result = worker->result;
  worker->latency.Publish(&result);
  worker->run->worker_results[worker->index] = result;
}

}  // namespace kni
