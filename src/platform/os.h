// The thin layer over the operating system that the engine runs on.
//
// One interface, one backend per operating system (src/platform/windows,
// src/platform/linux), chosen at build time. The services and their effects
// are those of the Windows kernel calls the engine was designed around: page
// allocation, critical sections, manual-reset events, threads, the
// performance and tick counters, overlapped file I/O and I/O completion
// ports. Engine code calls only what is declared here and never names a
// platform.
//
// Return convention: a call that can fail returns false or nullptr on
// failure and leaves the failure's code for LastError(), which the caller
// must read before its next call into this layer. Codes are the platform's
// own: Win32 error codes on Windows, errno values on Linux.
//
// Thread safety: every function may be called from any thread, with the
// exceptions stated at each function.
#ifndef KNI_PLATFORM_OS_H_
#define KNI_PLATFORM_OS_H_

#include <cstdint>

#include "korvane_native_io.h"
#include "os_codes.h"  // The backend's kErrorIoPending and friends.

namespace kni::os {

using PathChar = korvane_native_path_char;

// Opaque handles. nullptr is never a valid handle of any kind.
struct File;
struct Port;
struct Event;
struct Thread;

// Critical-section storage, placed inside engine records.
struct Lock {
  alignas(16) unsigned char opaque[64];
};

// The system's record of one overlapped I/O, laid out as the Windows
// OVERLAPPED. The engine sets the offset, clears the rest and passes the
// address; the backend owns `internal` and `internal_high` while the I/O is in
// flight and uses them to carry its outcome.
struct Overlapped {
  uintptr_t internal;
  uintptr_t internal_high;
  uint32_t offset;
  uint32_t offset_high;
  void* event;
};

// One dequeued completion, laid out as the Windows OVERLAPPED_ENTRY.
struct CompletionEntry {
  uintptr_t completion_key;
  Overlapped* overlapped;
  uintptr_t internal;
  uint32_t bytes_transferred;
};

static_assert(sizeof(Overlapped) == 32);
static_assert(sizeof(CompletionEntry) == 32);

// Access, sharing, disposition and flag-word values of OpenFile, with the
// numbers of the Windows API; the Linux backend translates them.
inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;
inline constexpr uint32_t kFileShareRead = 0x1u;
inline constexpr uint32_t kFileShareWrite = 0x2u;
inline constexpr uint32_t kOpenExisting = 3u;
inline constexpr uint32_t kFileAttributeNormal = 0x80u;
inline constexpr uint32_t kFileFlagWriteThrough = 0x80000000u;
inline constexpr uint32_t kFileFlagOverlapped = 0x40000000u;
inline constexpr uint32_t kFileFlagNoBuffering = 0x20000000u;
inline constexpr uint32_t kFileFlagRandomAccess = 0x10000000u;
inline constexpr uint32_t kFileFlagSequentialScan = 0x08000000u;

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult { kSignaled, kTimedOut, kFailed };

using ThreadRoutine = uint32_t (*)(void* argument);

// The calls that can fail, as X(return type, name, parameters, arguments,
// failure value). The fault seam of the test build wraps exactly these.
#define KNI_OS_FALLIBLE_CALLS(X)                                               \
  /* Committed, zeroed, page-aligned memory (VirtualAlloc). */                 \
  X(void*, AllocatePages, (uint64_t size), (size), nullptr)                    \
  /* A manual-reset event, set or clear at first (CreateEventW). */            \
  X(Event*, CreateManualEvent, (bool initially_set), (initially_set), nullptr) \
  X(bool, SetEvent, (Event * event), (event), false)                           \
  X(bool, ResetEvent, (Event * event), (event), false)                         \
  /* Waits up to timeout_ms, or forever with kInfinite. */                     \
  X(WaitResult, WaitForEvent, (Event * event, uint32_t timeout_ms),            \
    (event, timeout_ms), WaitResult::kFailed)                                  \
  /* Starts routine(argument) on a new thread at once (CreateThread). */       \
  X(Thread*, CreateThread, (ThreadRoutine routine, void* argument),            \
    (routine, argument), nullptr)                                              \
  /* Waits for the thread to end (WaitForSingleObject, INFINITE). */           \
  X(bool, JoinThread, (Thread * thread), (thread), false)                      \
  /* Opens an existing file (CreateFileW); never creates or truncates. */      \
  X(File*, OpenFile,                                                           \
    (const PathChar* path, uint32_t desired_access, uint32_t share_mode,       \
     uint32_t creation_disposition, uint32_t flags_and_attributes),            \
    (path, desired_access, share_mode, creation_disposition,                   \
     flags_and_attributes),                                                    \
    nullptr)                                                                   \
  X(bool, GetFileSize, (File * file, int64_t * size), (file, size), false)     \
  /* Starts an overlapped read or write at overlapped's offset. True: done     \
     at once; false with kErrorIoPending: accepted. Either way exactly one     \
     completion follows, through the file's port if it has one. A file         \
     without a port may have one I/O outstanding at a time. */                 \
  X(bool, ReadFile,                                                            \
    (File * file, void* buffer, uint32_t size, Overlapped* overlapped),        \
    (file, buffer, size, overlapped), false)                                   \
  X(bool, WriteFile,                                                           \
    (File * file, const void* buffer, uint32_t size, Overlapped* overlapped),  \
    (file, buffer, size, overlapped), false)                                   \
  /* The outcome of an overlapped I/O: false with its code when it failed.     \
     With wait, blocks until it has finished (only on a file without a         \
     port, by the thread that issued it). */                                   \
  X(bool, GetOverlappedResult,                                                 \
    (File * file, Overlapped * overlapped, uint32_t * bytes, bool wait),       \
    (file, overlapped, bytes, wait), false)                                    \
  /* Aborts every outstanding I/O on the file, from any thread (CancelIoEx     \
     without an OVERLAPPED); each still completes, with                        \
     kErrorOperationAborted unless it had already finished. */                 \
  X(bool, CancelIoEx, (File * file), (file), false)                            \
  /* A new completion port (CreateIoCompletionPort, key 0, concurrency 0);     \
     with a file, that file's I/O completes through it; with nullptr it takes  \
     posted packets only. Must be used by the thread that created it, and      \
     the file's I/O must be issued by that thread too. */                      \
  X(Port*, CreatePort, (File * file), (file), nullptr)                         \
  /* Queues a packet with this byte count and OVERLAPPED, key 0. */            \
  X(bool, PostCompletion,                                                      \
    (Port * port, uint32_t bytes, Overlapped * overlapped),                    \
    (port, bytes, overlapped), false)                                          \
  /* Takes up to count completions, waiting up to timeout_ms for the first;    \
     false with kWaitTimeout when none came (GetQueuedCompletionStatusEx). */  \
  X(bool, DequeueCompletions,                                                  \
    (Port * port, CompletionEntry * entries, uint32_t count,                   \
     uint32_t * removed, uint32_t timeout_ms),                                 \
    (port, entries, count, removed, timeout_ms), false)                        \
  /* GetOverlappedResult with wait, for at most timeout_ms (or without         \
     limit with kInfinite); false with kWaitTimeout when the I/O has not       \
     finished by then (GetOverlappedResultEx). Same rules as the wait. */      \
  X(bool, WaitForOverlappedResult,                                             \
    (File * file, Overlapped * overlapped, uint32_t * bytes,                   \
     uint32_t timeout_ms),                                                     \
    (file, overlapped, bytes, timeout_ms), false)

// The calls that cannot fail, or whose result nobody examines.
#define KNI_OS_PLAIN_CALLS(X)                                                \
  /* Releases memory from AllocatePages, whatever its size (VirtualFree). */ \
  X(void, FreePages, (void* pages), (pages))                                 \
  X(void, InitializeLock, (Lock * lock), (lock))                             \
  X(void, DeleteLock, (Lock * lock), (lock))                                 \
  X(void, EnterLock, (Lock * lock), (lock))                                  \
  X(void, LeaveLock, (Lock * lock), (lock))                                  \
  X(void, CloseEvent, (Event * event), (event))                              \
  X(void, CloseThread, (Thread * thread), (thread))                          \
  X(void, CloseFile, (File * file), (file))                                  \
  X(void, ClosePort, (Port * port), (port))                                  \
  /* Tells the backend that the file's I/O will use buffers inside the       \
     size bytes at base, which stay allocated until the file is closed; it   \
     may prepare them for faster transfers. Nothing else changes, also when  \
     it cannot. By the thread that issues the file's I/O, after any          \
     CreatePort for the file. */                                             \
  X(void, UseBuffers, (File * file, void* base, uint64_t size),              \
    (file, base, size))                                                      \
  /* Monotonic, one clock for all threads (QueryPerformanceCounter). */      \
  X(int64_t, QueryCounter, (), ())                                           \
  X(int64_t, QueryCounterFrequency, (), ())                                  \
  /* Milliseconds, monotonic (GetTickCount64). */                            \
  X(uint64_t, TickCountMs, (), ())                                           \
  /* Suspends the calling thread for at least ms milliseconds (Sleep). */    \
  X(void, SleepMs, (uint32_t ms), (ms))                                      \
  /* The calling thread's code of its last failed call (GetLastError). */    \
  X(uint32_t, LastError, (), ())                                             \
  X(void, SetLastError, (uint32_t code), (code))

// Named instants of a run at which a test can hold a thread, to open a race
// window on purpose. The test build's fault seam defines ReachPoint and runs
// a test's hook there; everywhere else it compiles to nothing.
enum class TestPoint : uint32_t {
  kRunEntered,          // A run call is counted in, before validation.
  kRunClaimed,          // A run has claimed the context, before its set-up.
  kDestroyWaiting,      // Destroy has cancelled and is about to wait.
  kCancelEntered,       // A cancel is counted in, before it takes the lock.
  kCancelAwaited,       // No run call is inside; destroy waits for cancels.
  kQueueDepthOneIssue,  // The queue-depth-1 loop is about to issue an I/O.
  // Linux backend: CancelIoEx has advanced the file's cancel epoch and not
  // yet asked the backends for outstanding I/O.
  kCancelAdvanced,
  kCount
};

#ifdef KNI_TEST_POINTS
void ReachPoint(TestPoint point);
#else
inline void ReachPoint(TestPoint) {}
#endif

#define KNI_OS_DECLARE_FALLIBLE(type, name, params, args, failure) \
  type name params;
#define KNI_OS_DECLARE_PLAIN(type, name, params, args) type name params;

KNI_OS_FALLIBLE_CALLS(KNI_OS_DECLARE_FALLIBLE)
KNI_OS_PLAIN_CALLS(KNI_OS_DECLARE_PLAIN)

}  // namespace kni::os

// The real backend's own names. A backend defines its functions in
// KNI_OS_BACKEND_NAMESPACE: kni::os in the shipped library; kni::os_real in
// the test build, where the fault seam defines kni::os around it.
namespace kni::os_real {
using namespace ::kni::os;  // NOLINT: the backend shares the types.
KNI_OS_FALLIBLE_CALLS(KNI_OS_DECLARE_FALLIBLE)
KNI_OS_PLAIN_CALLS(KNI_OS_DECLARE_PLAIN)
}  // namespace kni::os_real

#ifndef KNI_OS_BACKEND_NAMESPACE
#define KNI_OS_BACKEND_NAMESPACE os
#endif

#undef KNI_OS_DECLARE_FALLIBLE
#undef KNI_OS_DECLARE_PLAIN

#endif  // KNI_PLATFORM_OS_H_
