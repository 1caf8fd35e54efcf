// The private state of one worker thread, from set-up to teardown.
#ifndef KNI_WORKER_WORKER_STATE_H_
#define KNI_WORKER_WORKER_STATE_H_

#include <cstddef>
#include <cstdint>

#include "api/atomics.h"
#include "korvane_native_io.h"
#include "platform/os.h"
#include "run/latch.h"
#include "run/run_state.h"
#include "worker/latency.h"
#include "worker/scheduler.h"

namespace kni {

// One queued I/O. The OVERLAPPED comes first, so the pointer a completion
// returns is the slot's own address.
struct IoSlot {
  os::Overlapped overlapped;
  uint8_t* buffer;     // The slot's block_size bytes of the data buffer.
  int64_t submit_qpc;  // Counter just before a sampled I/O was issued.
  uint32_t sampled;    // 1 when this submission is timed.
};
static_assert(offsetof(IoSlot, overlapped) == 0);

// Everything one worker owns. Lives on its thread's stack; only the worker
// thread touches it.
struct Worker {
  RunState* run;
  uint32_t index;
  korvane_native_worker_result result;  // Published once, at teardown.
  uint64_t share;                       // S
  uint32_t queue_depth;                 // D
  uint32_t dequeue_limit;               // E
  bool null_target;
  bool queue_depth_one;
  os::File* file;
  os::Port* port;
  uint32_t in_flight;
  // The latest completion timestamp, 0 until a completion is seen. Kept here
  // and raised into the run state once, at teardown, so that workers do not
  // contend for the run's cache line on every batch.
  int64_t last_completion_qpc;
  // Set once the worker has seen the cancellation; from then on it issues
  // nothing and waits for its outstanding I/O until drain_deadline_ms.
  bool cancel_seen;
  // Tick count after which the worker no longer waits for outstanding I/O;
  // 0 until a cancellation or teardown starts the wait.
  uint64_t drain_deadline_ms;
  uint8_t* data;
  IoSlot* slots;
  os::CompletionEntry* entries;
  OffsetScheduler scheduler;
  LatencyState latency;
};

// Set-up up to the barrier; false after a set-up failure, already reported.
bool SetUpWorker(Worker* worker);
// Meets the others at the start barrier; false when the worker must stop
// there, with its status set.
bool PassStartBarrier(Worker* worker);
// snake_case marks an operation several steps of a run share, not a helper.
// Issues one I/O on a slot that is not in flight; false after a failure,
// already reported, with the run cancelled.
bool submit_io(Worker* worker, IoSlot* slot, uint64_t offset);
void RunCompletionPortLoop(Worker* worker);
void RunQueueDepthOneLoop(Worker* worker);
// Drains, releases and publishes; the one way out of a worker.
void TearDownWorker(Worker* worker);

// How long a worker waits for its outstanding I/O once it has stopped
// issuing, after a cancellation or a failure; then it leaves without it.
inline constexpr uint64_t kDrainDeadlineMs = 3000;

// Starts the wait for outstanding I/O unless it has already started.
inline void StartDrainDeadline(Worker* worker) {
  if (worker->drain_deadline_ms == 0) {
    worker->drain_deadline_ms = os::TickCountMs() + kDrainDeadlineMs;
  }
}

inline bool DrainTimeUp(const Worker* worker) {
  return os::TickCountMs() >= worker->drain_deadline_ms;
}

// The worker has seen the cancellation: it reports 1 unless it failed
// first, and waits at most kDrainDeadlineMs more for its I/O.
inline void NoteCancellation(Worker* worker) {
  if (worker->cancel_seen) return;
  worker->cancel_seen = true;
  StartDrainDeadline(worker);
}

// A loop's last step: a worker that saw the cancellation and did not fail
// reports it.
inline void SettleCancelledStatus(Worker* worker) {
  if (worker->cancel_seen && worker->result.status == 0) {
    worker->result.status = KORVANE_NATIVE_CANCELLED;
  }
}

// The OS code a failure reports: the failed call's code, or none for the
// latch while the worker keeps the code it had (kKeepWorkerCode).
struct FailureCode {
  uint32_t value;
  bool keep_worker_code;
};
inline FailureCode OsCode(uint32_t code) { return {code, false}; }
inline constexpr FailureCode kKeepWorkerCode = {0, true};

// What a failure stops once it is reported.
enum class FollowUp {
  kWorker,  // This worker's own I/O is cancelled; the others go on.
  kRun,     // The run is cancelled, whether or not this report was kept.
  kSetUp,   // Set-up: the run is marked failed and the worker counted in, so
            // that the orchestrator is never left waiting.
};

// Every failure of a worker, in this order: the worker's own status and
// code, then the run's first-error latch, then the follow-up.
void ReportFailure(Worker* worker, uint32_t status, FailureCode code,
                   const char* message, FollowUp follow_up);

// Counts the worker in at the barrier; the last one wakes the orchestrator.
void CountReady(Worker* worker);

// The steps every submission takes before its I/O is issued: the run's first
// submission time, the slot's OVERLAPPED for `offset`, and the latency mark.
inline void PrepareSubmission(Worker* worker, IoSlot* slot, uint64_t offset) {
  const korvane_native_worker_result& result = worker->result;
  if (result.operations_submitted == 0) {
    // Stays in place even if this first submission then fails.
    AtomicLowerNonZero(worker->run->first_submit_qpc, os::QueryCounter());
  }

  os::Overlapped& overlapped = slot->overlapped;
  overlapped.internal = 0;
  overlapped.internal_high = 0;
  overlapped.offset = static_cast<uint32_t>(offset);
  overlapped.offset_high = static_cast<uint32_t>(offset >> 32);
  overlapped.event = nullptr;  // Completion is learned through the port.

  worker->latency.MarkSubmission(result.operations_submitted, &slot->sampled,
                                 &slot->submit_qpc);
}

}  // namespace kni

#endif  // KNI_WORKER_WORKER_STATE_H_
