// The fault seam: lets a test make any fallible platform call fail with a
// chosen error code, without touching the engine's code paths.
//
// It exists only in the test build. There the real backend is compiled into
// kni::os_real and this seam defines kni::os as thin wrappers around it: each
// wrapper counts its call, fails it when a rule says so and otherwise
// forwards. The shipped library has no seam and pays nothing for it.
//
// The state is process-wide. Every function here may be called from any
// thread at any time, also while other threads are inside platform calls.
#ifndef KNI_PLATFORM_FAULT_FAULT_SEAM_H_
#define KNI_PLATFORM_FAULT_FAULT_SEAM_H_

#include <cstdint>

#include "platform/os.h"

namespace kni::fault {

// One value per entry of KNI_OS_FALLIBLE_CALLS, k<name>, in the same order.
#define KNI_FAULT_CALL_ENUMERATOR(type, name, params, args, failure) k##name,
enum class Call { KNI_OS_FALLIBLE_CALLS(KNI_FAULT_CALL_ENUMERATOR) kCount };
#undef KNI_FAULT_CALL_ENUMERATOR

// A `times` that never runs out.
inline constexpr uint64_t kForever = ~0ull;

// Adds a rule: counted from this Fail call, the calls of `call` numbered nth,
// nth + 1, ..., nth + times - 1 (1-based) fail. A failing call does not reach
// the real backend; it sets the last error to `error` and returns the call's
// failure value. Rules for the same call add up; where two overlap, the later
// one's error wins. nth must be at least 1; times 0 adds nothing. A call has
// room for a handful of rules at once (Reset frees them); more aborts the
// test.
void Fail(Call call, uint32_t error, uint64_t nth = 1, uint64_t times = 1);

// Clears every rule, every hook and every per-call counter. LivePages
// is not a per-call counter and keeps its value.
void Reset();

// How many times `call` was made since the last Reset, failed calls included.
uint64_t Calls(Call call);

// Successful AllocatePages calls minus FreePages calls of a non-null address,
// over the whole life of the process; compare it before and after.
int64_t LivePages();

// Called after every successful real DequeueCompletions, on the dequeuing
// thread, before the caller sees the result. It may rewrite the entries and
// the removed count, e.g. clear an OVERLAPPED pointer or change a byte count.
// Not called when the call fails or is made to fail.
using DequeueHook = void (*)(os::CompletionEntry* entries, uint32_t* removed,
                             void* arg);

// Installs `hook` with `arg`, replacing any earlier one; nullptr removes it.
void SetDequeueHook(DequeueHook hook, void* arg);

// Called after every successful real GetFileSize, on the calling thread,
// before the caller sees the size; it may rewrite it, e.g. make it negative.
using FileSizeHook = void (*)(int64_t* size, void* arg);

// Installs `hook` with `arg`, replacing any earlier one; nullptr removes it.
void SetFileSizeHook(FileSizeHook hook, void* arg);

// Called by a thread of the backend's own (the I/O threads of the Linux
// backend's fallback for hosts without io_uring) once it has taken a request
// and before it starts the transfer, so that a test can hold a request
// exactly there. Not called when no hook is set.
using BackendThreadHook = void (*)(void* arg);

// Installs `hook` with `arg`, replacing any earlier one; nullptr removes it.
void SetBackendThreadHook(BackendThreadHook hook, void* arg);

// For the backend: runs the backend-thread hook, if one is set.
void RunBackendThreadHook();

// Called on the thread that reaches a test point (os::ReachPoint), before it
// goes on; it may block that thread, to hold it inside a race window while
// the test acts from other threads, and must let it go again.
using PointHook = void (*)(os::TestPoint point, void* arg);

// Installs `hook` with `arg`, replacing any earlier one; nullptr removes it.
// A thread already inside the earlier hook finishes it there.
void SetPointHook(PointHook hook, void* arg);

// Resets the seam when a test starts and again when it ends, so that no rule
// outlives the test that made it. Not copyable; use one per test.
class ScopedFaults {
 public:
  ScopedFaults() { Reset(); }
  ~ScopedFaults() { Reset(); }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
};

}  // namespace kni::fault

#endif  // KNI_PLATFORM_FAULT_FAULT_SEAM_H_
