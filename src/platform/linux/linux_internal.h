// Pieces shared by the translation units of the Linux backend: memory for the
// backend's own objects, futex waits, the monotonic clock and the use of an
// Overlapped while its I/O is in flight.
//
// Error convention of the backend's internal helpers, as in liburing: a
// helper that reports an outcome returns 0 or a non-negative value on success
// and a negative errno on failure. Only the public functions (os::...) turn
// such a result into the platform interface's contract, through SetErrno, and
// only completion records hold positive codes (ErrorCode), so no call site
// flips a sign by hand. A helper that returns a pointer, or a bool that the
// public function it serves returns as it is, sets errno instead, as the
// public functions do.
#ifndef KNI_PLATFORM_LINUX_LINUX_INTERNAL_H_
#define KNI_PLATFORM_LINUX_LINUX_INTERNAL_H_

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/os.h"

namespace kni::KNI_OS_BACKEND_NAMESPACE::internal {

inline constexpr int64_t kNanosecondsPerSecond = 1000000000;
inline constexpr int64_t kNanosecondsPerMillisecond = 1000000;

// The current errno as a helper's result.
inline int ErrnoResult() { return -errno; }

// The positive code of a helper's (or the kernel's) negative result, as an
// Overlapped, a completion entry and the last error hold it.
inline uint32_t ErrorCode(int64_t result) {
  return static_cast<uint32_t>(-result);
}

// Sets the last error from a helper's negative result.
inline void SetErrno(int result) {
  errno = static_cast<int>(ErrorCode(result));
}

// What GetOverlappedResult without wait reports (and, as kIoIncompleteResult,
// what the backend's own finishing helpers return) for an I/O still in flight
// (ERROR_IO_INCOMPLETE on Windows). It shares its number with kErrorIoPending,
// which means "accepted" instead.
inline constexpr uint32_t kIoIncomplete = EINPROGRESS;
inline constexpr int kIoIncompleteResult = -static_cast<int>(kIoIncomplete);

// What the backend's waiting helpers return when their deadline passes.
inline constexpr int kWaitTimeoutResult = -static_cast<int>(kWaitTimeout);

// While an I/O is in flight, its Overlapped's `internal` holds kInFlight and
// `internal_high` the file's cancel epoch at the time the I/O was prepared;
// once it has finished they hold its code and its byte count.
inline constexpr uintptr_t kInFlight = kErrorIoPending;

inline void MarkInFlight(Overlapped* overlapped, uint64_t cancel_epoch) {
  overlapped->internal = kInFlight;
  overlapped->internal_high = cancel_epoch;
}

inline bool InFlight(const Overlapped* overlapped) {
  return overlapped->internal == kInFlight;
}

// The cancel epoch an in-flight I/O was prepared in.
inline uint64_t CancelEpochOf(const Overlapped* overlapped) {
  return overlapped->internal_high;
}

// Zeroed, page-aligned memory for one of the backend's own objects (events,
// threads, files, ports). Unlike AllocatePages it carries no header: the
// caller passes the same size back to UnmapObject. Returns nullptr with errno
// set on failure.
void* MapObject(size_t size);
void UnmapObject(void* object, size_t size);

// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNanoseconds();

// Blocks while *word == expected, until woken, or until the CLOCK_MONOTONIC
// time deadline_ns when it is not negative. Returns 0 when woken or when the
// word had already changed, else a negative errno (-ETIMEDOUT, -EINTR, ...).
int FutexWait(std::atomic<uint32_t>* word, uint32_t expected,
              int64_t deadline_ns);

// Wakes up to `count` threads blocked in FutexWait on `word`. Only the
// address is used, so a wake that races with the release of the word's
// memory does no harm.
void FutexWake(std::atomic<uint32_t>* word, int count);

}  // namespace kni::KNI_OS_BACKEND_NAMESPACE::internal

#endif  // KNI_PLATFORM_LINUX_LINUX_INTERNAL_H_
