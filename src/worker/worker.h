// One worker thread of a run: set-up, the start barrier, its I/O loop and
// teardown.
#ifndef KNI_WORKER_WORKER_H_
#define KNI_WORKER_WORKER_H_

#include <cstdint>

namespace kni {

// Thread entry; `parameter` is the worker's WorkerParameter. Always returns
// 0: results travel through the worker-result record and the latch.
uint32_t WorkerRoutine(void* parameter);

}  // namespace kni

#endif  // KNI_WORKER_WORKER_H_
