// One korvane_native_run_iocp call with every array the test wants to see.
#ifndef KNI_TESTS_SUPPORT_RUN_CALL_H_
#define KNI_TESTS_SUPPORT_RUN_CALL_H_

#include <cstdint>
#include <vector>

#include "korvane_native_io.h"
#include "support/engine_support.h"
#include "support/files.h"

namespace kni::testing {

// Holds the arguments and output arrays of one korvane_native_run_iocp call, so that a test
// changes just the fields it cares about and reads the outcome from the same object. The defaults
// describe a null-target run over a 64-entry ring; ReadRun turns them into reads of a real path.
// Run may be called again: it renews result but passes the config, the ring and the other arrays
// as they stand.
struct RunCall {
  NativePath path = NativePath(kUnusedPath);
  korvane_native_config config = NullTargetConfig();
  std::vector<uint64_t> ring = Ring(64);
  std::vector<korvane_native_worker_result> workers =
      std::vector<korvane_native_worker_result>(KORVANE_NATIVE_MAX_WORKERS);
  std::vector<double> latencies;
  // While this is false, a null array goes in together with latencies.size(), which need not be
  // zero.
  bool latency_array = false;
  std::vector<korvane_native_throughput_window> windows;
  korvane_native_result result = FreshResult();

  uint32_t Run(korvane_native_context* context) {
    result = FreshResult();
    return korvane_native_run_iocp(
        context, path.c_str(), ring.data(), ring.size(), &config, &result,
        workers.data(), static_cast<uint32_t>(workers.size()),
        latency_array ? latencies.data() : nullptr, latencies.size(),
        windows.empty() ? nullptr : windows.data(), windows.size());
  }

  uint64_t SubmittedBy(uint32_t worker) const {
    return workers[worker].operations_submitted;
  }
};

// One worker reading `path` at queue depth `depth`: one pass over 64 blocks
// of `block` bytes.
inline RunCall ReadRun(const NativePath& path, uint32_t depth,
                       uint32_t block = 4096) {
  RunCall call;
  call.path = path;
  call.config.flags = 0;
  call.config.block_size = block;
  call.config.queue_depth = depth;
  call.config.worker_count = 1;
  call.ring = Ring(64, block);
  return call;
}

}  // namespace kni::testing

#endif  // KNI_TESTS_SUPPORT_RUN_CALL_H_
