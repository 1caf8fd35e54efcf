/*
 * Carries out one I/O run on the calling thread and writes its outcome into the caller's result.
 * RunIocp brackets the call on the context, and RunCountedIn validates, builds the shared RunState
 * on its own stack and sets up locks and events. StartAndJoinWorkers then gives each thread a
 * pointer to that state, so no path may leave the frame while a worker is alive. After the joins
 * the final window is recorded first, then AggregateRun folds the per-worker results and the
 * latched error together.
 */
#include "run/run.h"

#include <cstring>

#include "api/atomics.h"
#include "run/recorder.h"
#include "worker/worker.h"

namespace kni {
namespace {

constexpr double kMinimumElapsedSeconds = 1e-12;
constexpr double kBytesPerMegabyte = 1000000.0;

// Thread handles and worker parameters, indexed by worker. A parameter stays
// in place until its thread has been joined.
struct WorkerTable {
  os::Thread* threads[KORVANE_NATIVE_MAX_WORKERS];
  WorkerParameter parameters[KORVANE_NATIVE_MAX_WORKERS];
};

void BuildRunState(const RunArguments& args, const ValidatedRun& validated,
                   RunState* run) {
  // Zero is a working value here: latch_error expects status 0 to mean that nothing was reported,
  // and the window counters start from it. The locks must be initialized after this, since the
  // memset would wipe them.
  std::memset(run, 0, sizeof(*run));
  run->context = args.context;
  run->target_path = args.target_path;
  run->config = *args.config;
  run->offsets = args.offsets;
  run->offset_count = args.offset_count;
  run->worker_count = validated.worker_count;
  run->worker_results = validated.worker_results;
  run->latency_samples = args.latency_samples;
  run->latency_sample_capacity = args.latency_sample_capacity;
  run->throughput_windows = args.throughput_windows;
  run->throughput_window_capacity = args.throughput_window_capacity;
  // The first window closes at one window's worth. With a window of 1000, a total of 1500 closes
  // it and account_bytes moves the threshold to 2500.
  run->next_window_threshold = run->config.throughput_window_bytes;
}

// Starts every worker, holds them at the barrier, releases them together and
// joins them. Returns false after the thread-failure path, with the result
// written.
bool StartAndJoinWorkers(RunState* run, WorkerTable* table,
                         korvane_native_result* result) {
  const uint32_t workers = run->worker_count;
  for (uint32_t i = 0; i < workers; ++i) {
    // Filled before the thread exists, because the new thread receives this slot's address.
    table->parameters[i] = WorkerParameter{run, i};
    table->threads[i] = os::CreateThread(&WorkerRoutine, &table->parameters[i]);
    if (table->threads[i] == nullptr) {
      // Read at once, before a later OS call can replace the thread's last error.
      const uint32_t code = os::LastError();
      RequestCancel(run->context);
      Atomic(run->setup_failed).exchange(1);
      // The started workers pass the barrier, see the flags and end.
      os::SetEvent(run->start_event);
      // Only slots below i hold threads: a failure at i = 3 joins 0, 1 and 2. They must end before
      // the caller's stack frame, which they point into, goes away.
      for (uint32_t j = 0; j < i; ++j) {
        os::JoinThread(table->threads[j]);
        os::CloseThread(table->threads[j]);
      }
      WriteFailure(result, KORVANE_NATIVE_SYSTEM_FAILED, code,
                   "Failed to create native worker threads");
      return false;
    }
  }
  os::WaitForEvent(run->ready_event, os::kInfinite);
  if (Atomic(run->setup_failed).load() != 0) RequestCancel(run->context);
  // Taken before the release, so the start time is not later than the moment the workers are let
  // go.
  run->start_qpc = os::QueryCounter();
  os::SetEvent(run->start_event);
  for (uint32_t i = 0; i < workers; ++i) {
    os::JoinThread(table->threads[i]);
    os::CloseThread(table->threads[i]);
  }
  return true;
}

// The whole run once the call is counted in: the guard, validation and the
// claim, orchestration, aggregation and clean-up.
uint32_t RunCountedIn(const RunArguments& args) {
  korvane_native_result* result = args.result;
  // Until the size matches, the result's layout is unknown, so this failure is reported by the
  // return value alone.
  if (args.target_path == nullptr || result == nullptr ||
      result->struct_size != KORVANE_NATIVE_RESULT_SIZE) {
    return KORVANE_NATIVE_INVALID_ARGUMENT;
  }
  // AggregateRun adds to the totals with +=, so they must start at zero. The clearing also erases
  // struct_size, which is written back next.
  std::memset(result, 0, sizeof(*result));
  result->struct_size = KORVANE_NATIVE_RESULT_SIZE;
  result->api_version = KORVANE_NATIVE_API_VERSION;

  ValidatedRun validated{};
  // A failed validation has not claimed the context, so returning here without ReleaseContext is
  // right. Once it succeeds, every path must run through the clean-up at the end.
  if (uint32_t status = ValidateRun(args, &validated); status != 0) {
    return status;
  }

  os::ReachPoint(os::TestPoint::kRunClaimed);
  Context* context = args.context;
  RunState run;
  BuildRunState(args, validated, &run);
  run.qpc_frequency = os::QueryCounterFrequency();
  os::InitializeLock(&run.error_lock);
  os::InitializeLock(&run.window_lock);
  WorkerTable table;
  std::memset(&table, 0, sizeof(table));

  // Both events are asked for before either is tested.
  run.start_event = os::CreateManualEvent(/*initially_set=*/false);
  run.ready_event = os::CreateManualEvent(/*initially_set=*/false);
  if (run.start_event == nullptr || run.ready_event == nullptr) {
    WriteFailure(result, KORVANE_NATIVE_SYSTEM_FAILED, os::LastError(),
                 "CreateEventW failed");
  } else if (StartAndJoinWorkers(&run, &table, result)) {
    int64_t end_timestamp = os::QueryCounter();
    const int64_t last_completion = Atomic(run.last_completion_qpc).load();
    // Ends the run at the last completion when there is one, leaving thread shutdown out of the
    // elapsed time. Zero means none was recorded, and the clock reading stands.
    if (last_completion > 0) end_timestamp = last_completion;
    // Must precede AggregateRun, which copies the window counts this call may still change.
    record_final_window(&run, end_timestamp);
    AggregateRun(&run, end_timestamp, result);
  }

  if (run.start_event != nullptr) os::CloseEvent(run.start_event);
  if (run.ready_event != nullptr) os::CloseEvent(run.ready_event);
  os::DeleteLock(&run.window_lock);
  os::DeleteLock(&run.error_lock);
  if (validated.internal_worker_results) {
    os::FreePages(validated.worker_results);
  }
  const uint32_t status = result->status;
  ReleaseContext(context);
  return status;
}

}  // namespace

void AggregateRun(RunState* run, int64_t end_timestamp,
                  korvane_native_result* result) {
  result->worker_count = run->worker_count;
  result->queue_depth = run->config.queue_depth;
  result->windows_recorded = run->window_count;
  result->windows_dropped = run->windows_dropped;
  const double elapsed =
      SecondsBetween(TimeBase(run), end_timestamp, run->qpc_frequency);
  result->elapsed_seconds = elapsed;

  uint32_t status = Atomic(run->error_status).load();
  uint32_t os_error = Atomic(run->error_os_code).load();
  // A starting value above real latencies, so the first measured minimum replaces it. It reaches
  // the result only if something was measured.
  double latency_min = 1e300;
  double latency_max = 0.0;
  double latency_sum = 0.0;
  uint64_t stored = 0;
  uint64_t overflowed = 0;
  for (uint32_t k = 0; k < run->worker_count; ++k) {
    const korvane_native_worker_result& worker = run->worker_results[k];
    result->bytes_transferred += worker.bytes_transferred;
    result->operations_completed += worker.operations_completed;
    result->operations_submitted += worker.operations_submitted;
    const uint64_t measured =
        worker.latency_samples_stored + worker.latency_samples_overflowed;
    if (measured != 0) {
      // Weights each mean by its sample count, overflowed samples included. 100 samples at 10 us
      // and 300 at 20 us give 7000 / 400 = 17.5 us, not 15.
      latency_sum += static_cast<double>(measured) * worker.latency_mean_us;
      if (worker.latency_min_us < latency_min) {
        latency_min = worker.latency_min_us;
      }
      if (worker.latency_max_us > latency_max) {
        latency_max = worker.latency_max_us;
      }
    }
    // The latched error wins; without one, the lowest-numbered worker with a non-zero status
    // supplies both status and code.
    if (status == 0) {
      status = worker.status;
      if (status != 0) os_error = worker.os_error;
    }
    stored += worker.latency_samples_stored;
    overflowed += worker.latency_samples_overflowed;
  }
  result->latency_samples_stored = stored;
  result->latency_samples_overflowed = overflowed;
  const uint64_t measured = stored + overflowed;
  if (measured != 0) {
    result->latency_min_us = latency_min;
    result->latency_mean_us = latency_sum / static_cast<double>(measured);
    result->latency_max_us = latency_max;
  }

  // Keeps the rates finite when start and end coincide or the difference is negative.
  const double divisor =
      elapsed > kMinimumElapsedSeconds ? elapsed : kMinimumElapsedSeconds;
  result->iops = static_cast<double>(result->operations_completed) / divisor;
  result->megabytes_per_second =
      (static_cast<double>(result->bytes_transferred) / divisor) /
      kBytesPerMegabyte;

  // Cancellation counts only when nothing failed, so a real error is not hidden by a cancel
  // request that came with it.
  if (status == 0 && CancelRequested(run->context)) {
    status = KORVANE_NATIVE_CANCELLED;
  }
  result->status = status;
  result->os_error = os_error;
  if (status == KORVANE_NATIVE_CANCELLED) {
    WriteFailure(result, status, os_error, "cancelled");
  } else if (status != 0) {
    // The latch's buffer may in principle lack a NUL; the copy stops at 255.
    WriteFailure(result, status, os_error, run->error_message);
  }
}

uint32_t RunIocp(const RunArguments& args) {
  if (args.context == nullptr) return KORVANE_NATIVE_INVALID_ARGUMENT;
  // Counted in before anything else reads the context, so that a destroy
  // from now on cancels this call and waits for it instead of freeing the
  // context under it.
  EnterCall(args.context);
  os::ReachPoint(os::TestPoint::kRunEntered);
  const uint32_t status = RunCountedIn(args);
  // Paired here rather than inside RunCountedIn, whose early returns would otherwise each need it.
  LeaveCall(args.context);
  return status;
}

}  // namespace kni
