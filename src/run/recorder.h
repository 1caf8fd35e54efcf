// The throughput-window recorder: cumulative bytes of all workers sampled
// each time another window's worth has completed.
#ifndef KNI_RUN_RECORDER_H_
#define KNI_RUN_RECORDER_H_

#include <cstdint>

#include "run/run_state.h"

namespace kni {

// snake_case marks an operation several steps of a run share, not a helper.
// Counts `bytes` completed at `timestamp` and closes a window when the total
// reaches the threshold. Below a threshold it costs one atomic add and one
// compare, with no lock and no clock read. Safe from every worker at once.
void account_bytes(RunState* run, uint64_t bytes, int64_t timestamp);

// Records the last, partial window at the run's end timestamp. Called once,
// after every worker has been joined.
void record_final_window(RunState* run, int64_t end_timestamp);

}  // namespace kni

#endif  // KNI_RUN_RECORDER_H_
