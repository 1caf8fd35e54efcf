// The first-error latch: the one failure that speaks for the whole run.
#ifndef KNI_RUN_LATCH_H_
#define KNI_RUN_LATCH_H_

#include <cstdint>

#include "run/run_state.h"

namespace kni {

// snake_case marks an operation several steps of a run share, not a helper.
// Keeps the first report of the run (status, OS code and message, never a
// mixture of two) and drops every later one. `status` is non-zero; a null
// `message` latches an empty one. Safe from any number of threads.
void latch_error(RunState* run, uint32_t status, uint32_t os_code,
                 const char* message);

}  // namespace kni

#endif  // KNI_RUN_LATCH_H_
