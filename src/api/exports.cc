// The nine exported functions: thin entries into the engine.
#include "api/context.h"
#include "korvane_native_io.h"
#include "run/run.h"

extern "C" {

// Returns the constant compiled into the library, so a caller built against a different header can
// notice the mismatch before it makes any other call.
KORVANE_NATIVE_API uint32_t korvane_native_api_version(void) {
  return KORVANE_NATIVE_API_VERSION;
}

// This size and the three below are likewise fixed when the library is built; comparing them with
// the caller's own struct sizes shows a layout difference before any pointer is passed.
KORVANE_NATIVE_API uint32_t korvane_native_config_size(void) {
  return KORVANE_NATIVE_CONFIG_SIZE;
}

KORVANE_NATIVE_API uint32_t korvane_native_result_size(void) {
  return KORVANE_NATIVE_RESULT_SIZE;
}

KORVANE_NATIVE_API uint32_t korvane_native_worker_result_size(void) {
  return KORVANE_NATIVE_WORKER_RESULT_SIZE;
}

KORVANE_NATIVE_API uint32_t korvane_native_throughput_window_size(void) {
  return KORVANE_NATIVE_THROUGHPUT_WINDOW_SIZE;
}

KORVANE_NATIVE_API korvane_native_context* korvane_native_create_context(void) {
  return kni::CreateContext();
}

// Meant to be called while another thread is in a run. A request made before a run claims the
// context is cleared by that claim and does not stop it.
KORVANE_NATIVE_API uint32_t
korvane_native_cancel(korvane_native_context* context) {
  return kni::CancelContext(context);
}

// Frees the context only once the run and cancel calls already counted inside have left. Those
// counts live in the context itself, so they cannot protect a call that enters after the free.
KORVANE_NATIVE_API uint32_t
korvane_native_destroy_context(korvane_native_context* context) {
  return kni::DestroyContext(context);
}

KORVANE_NATIVE_API uint32_t korvane_native_run_iocp(
    korvane_native_context* context,
    const korvane_native_path_char* target_path, const uint64_t* offsets,
    uint64_t offset_count, const korvane_native_config* config,
    korvane_native_result* result, korvane_native_worker_result* worker_results,
    uint32_t worker_result_capacity, double* latency_samples,
    uint64_t latency_sample_capacity,
    korvane_native_throughput_window* throughput_windows,
    uint64_t throughput_window_capacity) {
  // The values are matched by position, so their order must follow RunArguments; swapping two of
  // the uint64_t counts would still compile.
  return kni::RunIocp(kni::RunArguments{
      context, target_path, offsets, offset_count, config, result,
      worker_results, worker_result_capacity, latency_samples,
      latency_sample_capacity, throughput_windows, throughput_window_capacity});
}

}  // extern "C"
