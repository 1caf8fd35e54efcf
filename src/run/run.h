// korvane_native_run_iocp on the host's thread: validation, the claim,
// orchestration of the worker threads, aggregation and clean-up.
#ifndef KNI_RUN_RUN_H_
#define KNI_RUN_RUN_H_

#include <cstdint>

#include "api/context.h"
#include "korvane_native_io.h"
#include "run/run_state.h"

namespace kni {

// The twelve parameters of one korvane_native_run_iocp call.
struct RunArguments {
  Context* context;
  const os::PathChar* target_path;
  const uint64_t* offsets;
  uint64_t offset_count;
  const korvane_native_config* config;
  korvane_native_result* result;
  korvane_native_worker_result* worker_results;
  uint32_t worker_result_capacity;
  double* latency_samples;
  uint64_t latency_sample_capacity;
  korvane_native_throughput_window* throughput_windows;
  uint64_t throughput_window_capacity;
};

// What a successful validation hands to the orchestrator.
struct ValidatedRun {
  uint32_t worker_count;
  korvane_native_worker_result* worker_results;
  bool internal_worker_results;  // Allocated here; released by the run.
};

// Performs one whole run and returns its final status.
uint32_t RunIocp(const RunArguments& args);

// The argument checks, the worker count, the worker-result array and the
// claim. Expects the guard to have passed and the result header to be
// written. Returns 0 with the context claimed, or the failure status with
// the result's status and message written.
uint32_t ValidateRun(const RunArguments& args, ValidatedRun* validated);

// Folds the joined workers' figures and the latch into `result`.
void AggregateRun(RunState* run, int64_t end_timestamp,
                  korvane_native_result* result);

// Writes a failure's status, code and message into the result.
void WriteFailure(korvane_native_result* result, uint32_t status,
                  uint32_t os_error, const char* message);

}  // namespace kni

#endif  // KNI_RUN_RUN_H_
