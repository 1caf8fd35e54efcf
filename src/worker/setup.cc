// Worker set-up: everything a worker's loop needs is acquired here, before
// the start barrier and outside the measured time.
#include "api/atomics.h"
#include "api/context.h"
#include "worker/payload.h"
#include "worker/plan.h"
#include "worker/worker_state.h"

namespace kni {

// Counts one worker in. fetch_add returns the count before the addition, so adding 1 includes the
// caller: with four workers, the fourth sees 3 + 1 >= 4 and sets the event. SetUpWorker calls it
// only on success, since a failed set-up is counted in through ReportFailure.
void CountReady(Worker* worker) {
  RunState* run = worker->run;
  if (Atomic(run->ready_count).fetch_add(1) + 1 >=
      static_cast<int32_t>(run->worker_count)) {
    os::SetEvent(run->ready_event);
  }
}

namespace {

// A set-up failure stops the whole run before any I/O.
bool FailSetUp(Worker* worker, uint32_t status, uint32_t os_error,
               const char* message) {
  // The constant false lets a caller return this call directly.
  ReportFailure(worker, status, OsCode(os_error), message, FollowUp::kSetUp);
  return false;
}

// Checks that the span starting at random_address_base lies inside the opened file, so it needs
// worker->file to be open. Either way of failing is reported here, and the caller only has to
// return.
bool RandomDomainFits(Worker* worker) {
  const korvane_native_config& config = worker->run->config;
  int64_t size = 0;
  const bool known = os::GetFileSize(worker->file, &size);
  if (!known || size < 0) {
    // A negative size comes with no failed call, so with no code of its own.
    return FailSetUp(worker, KORVANE_NATIVE_IO_FAILED,
                     known ? 0 : os::LastError(),
                     "GetFileSizeEx failed for native random address domain");
  }
  const uint64_t file_size = static_cast<uint64_t>(size);
  // The base is tested first so that the unsigned subtraction cannot wrap, and base + span is
  // never formed because it could overflow. With a 1000-byte file, base 600 and span 500, 500 >
  // 400 is rejected; span 400 ends exactly at the end of the file and fits.
  if (config.random_address_base > file_size ||
      config.random_address_span > file_size - config.random_address_base) {
    return FailSetUp(worker, KORVANE_NATIVE_INVALID_ARGUMENT, 0,
                     "Native random address domain exceeds file size");
  }
  return true;
}

}  // namespace

// Returns at the first failure without releasing anything: WorkerRoutine calls TearDownWorker
// either way. That relies on the Worker starting zeroed, so that a resource not yet obtained is
// still null.
bool SetUpWorker(Worker* worker) {
  RunState* run = worker->run;
  const korvane_native_config& config = run->config;
  worker->result.struct_size = KORVANE_NATIVE_WORKER_RESULT_SIZE;
  worker->result.worker_index = worker->index;

  // The order matters from here on: the share bounds the queue depth, and the depth in turn
  // decides the loop and the dequeue limit.
  worker->share = OffsetShare(run->offset_count, run->worker_count,
                              worker->index, config.partition_mode);
  worker->queue_depth = EffectiveQueueDepth(config.queue_depth, worker->share);
  worker->result.queue_depth = worker->queue_depth;
  worker->null_target = (config.flags & KORVANE_FLAG_NATIVE_NULL_TARGET) != 0;
  worker->queue_depth_one = UsesQueueDepthOnePath(
      worker->queue_depth, run->worker_count, worker->null_target);
  worker->dequeue_limit =
      EffectiveDequeueLimit(config.completion_batch, worker->queue_depth);

  if (!worker->null_target) {
    worker->file = os::OpenFile(run->target_path, DesiredAccess(config.io_mode),
                                os::kFileShareRead | os::kFileShareWrite,
                                os::kOpenExisting, FileFlagWord(config.flags));
    if (worker->file == nullptr) {
      return FailSetUp(worker, KORVANE_NATIVE_OPEN_FAILED, os::LastError(),
                       "CreateFileW failed");
    }
    // Registered before the size check can fail, because teardown unregisters the file whenever it
    // is non-null.
    register_handle(run->context, worker->file);
    if ((config.flags & KORVANE_FLAG_NATIVE_RANDOM_OFFSETS) != 0 &&
        !RandomDomainFits(worker)) {
      return false;
    }
  }

  if (!worker->queue_depth_one) {
    // For a null target the file is still null, so the port stands alone and submit_io posts
    // completions to it by hand.
    worker->port = os::CreatePort(worker->file);
    if (worker->port == nullptr) {
      return FailSetUp(worker, KORVANE_NATIVE_IO_FAILED, os::LastError(),
                       worker->null_target
                           ? "CreateIoCompletionPort failed for null target"
                           : "CreateIoCompletionPort failed");
    }
  }

  // All three are asked for before any is checked; teardown frees whatever
  // was obtained.
  const uint64_t depth = worker->queue_depth;
  // depth is already 64 bits wide, so the product does not wrap at 32 bits: 4096 slots of 1 MiB
  // make 2^32 bytes, which would be 0 in a uint32_t.
  worker->data =
      static_cast<uint8_t*>(os::AllocatePages(depth * config.block_size));
  worker->slots =
      static_cast<IoSlot*>(os::AllocatePages(depth * sizeof(IoSlot)));
  if (!worker->queue_depth_one) {
    worker->entries = static_cast<os::CompletionEntry*>(os::AllocatePages(
        uint64_t{worker->dequeue_limit} * sizeof(os::CompletionEntry)));
  }
  // Without a port there is no entry array, so a null entries counts as a failure only on the port
  // path.
  if (worker->data == nullptr || worker->slots == nullptr ||
      (!worker->queue_depth_one && worker->entries == nullptr)) {
    return FailSetUp(worker, KORVANE_NATIVE_OUT_OF_MEMORY, 0,
                     "Native buffer allocation failed");
  }

  if (worker->file != nullptr) {
    os::UseBuffers(worker->file, worker->data, depth * config.block_size);
  }

  // The pages come back zeroed, which is already the content of every read
  // buffer and of writes without entropy; only the rest needs a payload.
  const bool payload = config.io_mode == 1 && config.payload_entropy_ppm != 0;
  for (uint32_t l = 0; l < worker->queue_depth; ++l) {
    IoSlot& slot = worker->slots[l];
    // Slots split the one data allocation into adjacent blocks: with 4096-byte blocks, slot 3
    // starts at byte 12288.
    slot.buffer = worker->data + uint64_t{l} * config.block_size;
    if (payload) {
      FillPayload(slot.buffer, config.block_size, config.io_mode,
                  config.payload_entropy_ppm, config.seed, worker->index, l);
    }
  }

  worker->latency.SetUp(config, worker->index, run->worker_count,
                        run->latency_samples, run->latency_sample_capacity);
  worker->result.latency_slice_start = worker->latency.slice_start;

  // Comes last, because the orchestrator may be woken by this call and must find every buffer and
  // payload ready.
  CountReady(worker);
  return true;
}

// Waits without a timeout, so the start event has to be set even when the run is to be abandoned.
// If a set-up failure and a cancellation are both present, the failure decides the status.
bool PassStartBarrier(Worker* worker) {
  RunState* run = worker->run;
  os::WaitForEvent(run->start_event, os::kInfinite);
  const bool cancelled = CancelRequested(run->context);
  const bool setup_failed = Atomic(run->setup_failed).load() != 0;
  if (setup_failed) {
    worker->result.status = KORVANE_NATIVE_SYSTEM_FAILED;
    return false;
  }
  if (cancelled) {
    worker->result.status = KORVANE_NATIVE_CANCELLED;
    return false;
  }
  // Done after the barrier because start_qpc is the counter taken there. The last two pointers
  // refer to this worker's live result, so the scheduler sees each submission as submit_io counts
  // it.
  worker->scheduler.Setup(SchedulerInputs{
      &run->config, run->offsets, run->offset_count, run->worker_count,
      worker->index, worker->share, &run->first_submit_qpc, run->start_qpc,
      run->qpc_frequency, &worker->result.operations_submitted,
      &worker->result.bytes_transferred});
  // The queue-depth-one path has no entry array to fill, so it is passed as a limit of 1.
  worker->result.latency_clock_mode =
      LatencyClockMode(worker->latency.sampling,
                       worker->queue_depth_one ? 1 : worker->dequeue_limit);
  return true;
}

}  // namespace kni
