// Linux backend: pages, locks, manual-reset events, threads, clocks and the
// last error.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/linux/linux_internal.h"
#include "platform/os.h"

namespace kni::os {

// A manual-reset event: one futex word, 0 clear and 1 set. Setting it stores
// the word and then only names its address in a wake-up system call, so the
// event may be closed as soon as a waiter has seen it set (a destroy that
// waits for a releasing thread's SetEvent relies on this).
// Thread-safe: every operation may run on any thread at any time until
// CloseEvent.
struct Event {
  std::atomic<uint32_t> state;
};

// A thread and the start-up record it reads. Two references keep it alive:
// the handle's (dropped by CloseThread) and the new thread's (dropped once it
// has read its routine and argument), so closing the handle of a thread that
// has not started yet is safe.
// Thread-safety: JoinThread and CloseThread are for one thread at a time.
struct Thread {
  pthread_t id;
  ThreadRoutine routine;
  void* argument;
  std::atomic<uint32_t> references;
  bool joined;
};

}  // namespace kni::os

namespace kni::KNI_OS_BACKEND_NAMESPACE {
namespace internal {
namespace {

size_t PageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

size_t RoundUpToPages(size_t size) {
  const size_t page = PageSize();
  return (size + page - 1) / page * page;
}

}  // namespace

void* MapObject(size_t size) {
  void* memory = ::mmap(nullptr, RoundUpToPages(size), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void UnmapObject(void* object, size_t size) {
  if (object != nullptr) ::munmap(object, RoundUpToPages(size));
}

int64_t MonotonicNanoseconds() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kNanosecondsPerSecond + now.tv_nsec;
}

int FutexWait(std::atomic<uint32_t>* word, uint32_t expected,
              int64_t deadline_ns) {
  timespec deadline;
  timespec* deadline_pointer = nullptr;
  if (deadline_ns >= 0) {
    deadline.tv_sec = deadline_ns / kNanosecondsPerSecond;
    deadline.tv_nsec = deadline_ns % kNanosecondsPerSecond;
    deadline_pointer = &deadline;
  }
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline, so repeated
  // waits after spurious wake-ups do not stretch the timeout.
  const long result = ::syscall(
      SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE,
      expected, deadline_pointer, nullptr, FUTEX_BITSET_MATCH_ANY);
  if (result == 0) return 0;
  return errno == EAGAIN ? 0 : ErrnoResult();
}

void FutexWake(std::atomic<uint32_t>* word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE,
            count, nullptr, nullptr, 0);
}

}  // namespace internal

namespace {

// AllocatePages puts this record in a page of its own just before the memory
// it returns, so that FreePages needs no size.
struct PagesHeader {
  void* mapped_base;
  uint64_t mapped_size;
};

// An allocation of at least kHugePageFrom bytes is made of whole huge pages:
// it starts on a huge-page boundary, is rounded up to a multiple of one and
// asks for transparent huge pages (MADV_HUGEPAGE), which the kernel then
// gives it where it can. A transfer buffer in physically contiguous memory
// reaches a device as one segment, where a 1 MiB block in 4 KiB pages is 256
// of them, more than a virtio disk takes in one request (254): the block
// layer would split every such direct read or write in two. The rounding
// costs less than one huge page per allocation, and only large ones.
constexpr uint64_t kHugePageFrom = uint64_t{1} << 20;
constexpr uint64_t kHugePage = uint64_t{2} << 20;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it.
#endif

// Pages of a large allocation are committed in steps of this size, each
// after a look at how much memory the machine still has.
constexpr uint64_t kCommitStep = uint64_t{16} << 20;

// The value of one "Name:   123 kB" line of /proc/meminfo, in bytes.
bool MeminfoField(const char* text, const char* name, uint64_t* bytes) {
  const char* line = std::strstr(text, name);
  if (line == nullptr) return false;
  uint64_t kilobytes = 0;
  const char* digit = line + std::strlen(name);
  while (*digit == ' ') ++digit;
  if (*digit < '0' || *digit > '9') return false;
  for (; *digit >= '0' && *digit <= '9'; ++digit) {
    kilobytes = kilobytes * 10 + static_cast<uint64_t>(*digit - '0');
  }
  *bytes = kilobytes * 1024;
  return true;
}

// Whether `size` more bytes fit in the memory the kernel reports available
// (MemAvailable, which counts reclaimable caches), leaving 1/32 of the
// machine free. Without swap, memory committed beyond that would only bring
// the OOM killer. True when the figures cannot be read.
bool MemoryFits(uint64_t size) {
  const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char text[512];
  const ssize_t length = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (length <= 0) return true;
  text[length] = '\0';
  uint64_t total = 0;
  uint64_t available = 0;
  if (!MeminfoField(text, "MemTotal:", &total) ||
      !MeminfoField(text, "MemAvailable:", &available)) {
    return true;
  }
  const uint64_t reserve = total / 32;
  return size <= available && available - size >= reserve;
}

// Gives every page of [memory, memory + size) its memory now, so that a
// shortage shows here as ENOMEM rather than later as the OOM killer.
bool CommitPages(unsigned char* memory, uint64_t size, uint64_t page) {
  for (uint64_t done = 0; done < size; done += kCommitStep) {
    const uint64_t step = size - done < kCommitStep ? size - done : kCommitStep;
    // Small allocations (contexts, slots) are not held back: they cost a
    // look at the figures each, and would fail first on a busy machine.
    if (size > kCommitStep && !MemoryFits(size - done)) {
      errno = ENOMEM;
      return false;
    }
    if (::madvise(memory + done, step, MADV_POPULATE_WRITE) == 0) continue;
    if (errno != EINVAL) {
      errno = ENOMEM;
      return false;
    }
    // A kernel without MADV_POPULATE_WRITE: a write to each page does it.
    for (uint64_t offset = 0; offset < step; offset += page) {
      static_cast<volatile unsigned char*>(memory + done)[offset] = 0;
    }
  }
  return true;
}

void ReleaseThread(Thread* thread) {
  if (thread->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    internal::UnmapObject(thread, sizeof(Thread));
  }
}

// The new thread's entry: takes what it needs from the start-up record, drops
// its reference and runs the routine. The routine's exit code is not kept.
void* ThreadStart(void* start) {
  auto* thread = static_cast<Thread*>(start);
  const ThreadRoutine routine = thread->routine;
  void* const argument = thread->argument;
  ReleaseThread(thread);
  routine(argument);
  return nullptr;
}

pthread_mutex_t* AsMutex(Lock* lock) {
  return reinterpret_cast<pthread_mutex_t*>(lock->opaque);
}

static_assert(sizeof(pthread_mutex_t) <= sizeof(Lock::opaque));
static_assert(alignof(pthread_mutex_t) <= alignof(Lock));

}  // namespace

void* AllocatePages(uint64_t size) {
  const uint64_t page = internal::PageSize();
  if (size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (size > UINT64_MAX - 2 * page) {
    errno = ENOMEM;
    return nullptr;
  }
  uint64_t usable = (size + page - 1) / page * page;
  const bool huge =
      usable >= kHugePageFrom && usable <= UINT64_MAX - 3 * kHugePage;
  if (huge) usable = (usable + kHugePage - 1) / kHugePage * kHugePage;
  // Room for the header page and, for huge pages, for the alignment; what
  // the alignment skips stays mapped but is never touched.
  const uint64_t mapped_size = usable + (huge ? kHugePage : 0) + page;
  void* base = ::mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;  // errno is ENOMEM.
  auto* memory = static_cast<unsigned char*>(base) + page;
  if (huge) {
    const auto address = reinterpret_cast<uintptr_t>(memory);
    memory += (kHugePage - address % kHugePage) % kHugePage;
    // Only a hint: without it, or where huge pages are off, the memory is
    // the same but in small pages.
    ::madvise(memory, usable, MADV_HUGEPAGE);
  }
  auto* header = reinterpret_cast<PagesHeader*>(memory - page);
  header->mapped_base = base;
  header->mapped_size = mapped_size;
  if (!CommitPages(memory, usable, page)) {
    const int error = errno;
    ::munmap(base, mapped_size);
    errno = error;
    return nullptr;
  }
  return memory;
}

void FreePages(void* pages) {
  if (pages == nullptr) return;
  const auto* header = reinterpret_cast<const PagesHeader*>(
      static_cast<unsigned char*>(pages) - internal::PageSize());
  ::munmap(header->mapped_base, header->mapped_size);
}

// Locks are recursive, like the critical sections they stand for.
void InitializeLock(Lock* lock) {
  pthread_mutexattr_t attributes;
  ::pthread_mutexattr_init(&attributes);
  ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  ::pthread_mutex_init(AsMutex(lock), &attributes);
  ::pthread_mutexattr_destroy(&attributes);
}

void DeleteLock(Lock* lock) { ::pthread_mutex_destroy(AsMutex(lock)); }

void EnterLock(Lock* lock) { ::pthread_mutex_lock(AsMutex(lock)); }

void LeaveLock(Lock* lock) { ::pthread_mutex_unlock(AsMutex(lock)); }

Event* CreateManualEvent(bool initially_set) {
  auto* event = static_cast<Event*>(internal::MapObject(sizeof(Event)));
  if (event == nullptr) return nullptr;
  event->state.store(initially_set ? 1 : 0, std::memory_order_release);
  return event;
}

bool SetEvent(Event* event) {
  if (event == nullptr) {
    errno = EINVAL;
    return false;
  }
  event->state.store(1, std::memory_order_seq_cst);
  internal::FutexWake(&event->state, INT_MAX);
  return true;
}

bool ResetEvent(Event* event) {
  if (event == nullptr) {
    errno = EINVAL;
    return false;
  }
  event->state.store(0, std::memory_order_seq_cst);
  return true;
}

WaitResult WaitForEvent(Event* event, uint32_t timeout_ms) {
  if (event == nullptr) {
    errno = EINVAL;
    return WaitResult::kFailed;
  }
  const int64_t deadline_ns =
      timeout_ms == kInfinite
          ? -1
          : internal::MonotonicNanoseconds() +
                int64_t{timeout_ms} * internal::kNanosecondsPerMillisecond;
  while (event->state.load(std::memory_order_acquire) == 0) {
    if (timeout_ms == 0) return WaitResult::kTimedOut;
    const int error = internal::FutexWait(&event->state, 0, deadline_ns);
    if (error == -ETIMEDOUT) {
      return event->state.load(std::memory_order_acquire) != 0
                 ? WaitResult::kSignaled
                 : WaitResult::kTimedOut;
    }
    if (error != 0 && error != -EINTR) {
      internal::SetErrno(error);
      return WaitResult::kFailed;
    }
  }
  return WaitResult::kSignaled;
}

void CloseEvent(Event* event) { internal::UnmapObject(event, sizeof(Event)); }

Thread* CreateThread(ThreadRoutine routine, void* argument) {
  if (routine == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto* thread = static_cast<Thread*>(internal::MapObject(sizeof(Thread)));
  if (thread == nullptr) return nullptr;
  thread->routine = routine;
  thread->argument = argument;
  thread->references.store(2, std::memory_order_relaxed);
  const int error =
      ::pthread_create(&thread->id, nullptr, &ThreadStart, thread);
  if (error != 0) {
    internal::UnmapObject(thread, sizeof(Thread));
    errno = error;
    return nullptr;
  }
  return thread;
}

bool JoinThread(Thread* thread) {
  if (thread == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (thread->joined) return true;
  const int error = ::pthread_join(thread->id, nullptr);
  if (error != 0) {
    errno = error;
    return false;
  }
  thread->joined = true;
  return true;
}

void CloseThread(Thread* thread) {
  if (thread == nullptr) return;
  if (!thread->joined) ::pthread_detach(thread->id);
  ReleaseThread(thread);
}

// The performance counter. On x86-64, where the kernel keeps the time-stamp
// counter as its clock source, it is that counter, read with RDTSC: the
// kernel takes it only once it has found it running at a constant rate and
// in step on every CPU, and a reading costs less than half a CLOCK_MONOTONIC
// reading, which matters because a time-limited run reads the counter before
// every I/O. Its frequency is measured against CLOCK_MONOTONIC over 2 ms at
// every call (a run asks once), to within a few parts per million, so its
// ticks convert to CLOCK_MONOTONIC time. RDTSC is not ordered with the memory
// accesses around it, so a reading may shift by nanoseconds against them,
// which no figure of the engine resolves. Where the kernel keeps another
// clock source (the counter may then drift between CPUs, and a worker moved
// between them would see time step), and on other processors, the counter is
// CLOCK_MONOTONIC in nanoseconds.
#if defined(__x86_64__)

namespace {

// How long QueryCounterFrequency measures the counter against the clock.
constexpr uint32_t kCalibrationMs = 2;

// A CLOCK_MONOTONIC reading and the time-stamp counter at that moment.
struct ClockPair {
  int64_t nanoseconds;
  int64_t ticks;
};

// Reads the clock between two counter reads and keeps the narrowest of a few
// such brackets, so that a preemption in the middle cannot skew the pair.
ClockPair ReadClockPair() {
  ClockPair best = {0, 0};
  int64_t narrowest = INT64_MAX;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto before = static_cast<int64_t>(__rdtsc());
    const int64_t nanoseconds = internal::MonotonicNanoseconds();
    const auto after = static_cast<int64_t>(__rdtsc());
    if (after - before < narrowest) {
      narrowest = after - before;
      best = {nanoseconds, before + (after - before) / 2};
    }
  }
  return best;
}

// Whether the kernel's clock source is the time-stamp counter.
bool KernelClockIsTsc() {
  const int fd = ::open(
      "/sys/devices/system/clocksource/clocksource0/"
      "current_clocksource",
      O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[8] = {};
  const ssize_t length = ::read(fd, name, sizeof(name));
  ::close(fd);
  return length == 4 && std::memcmp(name, "tsc\n", 4) == 0;
}

// Read once, as the library is loaded, before any of its functions can be
// called, and never written again: a fact of the machine that QueryCounter
// and QueryCounterFrequency must agree on for the whole process.
const bool kCounterIsTsc = KernelClockIsTsc();

}  // namespace

int64_t QueryCounter() {
  return kCounterIsTsc ? static_cast<int64_t>(__rdtsc())
                       : internal::MonotonicNanoseconds();
}

int64_t QueryCounterFrequency() {
  if (!kCounterIsTsc) return internal::kNanosecondsPerSecond;
  const ClockPair first = ReadClockPair();
  SleepMs(kCalibrationMs);
  const ClockPair second = ReadClockPair();
  const double rate = double(second.ticks - first.ticks) /
                      double(second.nanoseconds - first.nanoseconds);
  return static_cast<int64_t>(rate * double(internal::kNanosecondsPerSecond) +
                              0.5);
}

#else

int64_t QueryCounter() { return internal::MonotonicNanoseconds(); }

int64_t QueryCounterFrequency() { return internal::kNanosecondsPerSecond; }

#endif

uint64_t TickCountMs() {
  return static_cast<uint64_t>(internal::MonotonicNanoseconds() /
                               internal::kNanosecondsPerMillisecond);
}

// Sleeps out the whole time across signals, and leaves errno as it was: a
// plain call never changes the last error.
void SleepMs(uint32_t ms) {
  const int saved = errno;
  timespec pause = {
      static_cast<time_t>(ms / 1000),
      static_cast<long>(ms % 1000) *
          static_cast<long>(internal::kNanosecondsPerMillisecond)};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  errno = saved;
}

// The last error is errno itself: per thread, and set by every failing call
// of this layer.
uint32_t LastError() { return static_cast<uint32_t>(errno); }

void SetLastError(uint32_t code) { errno = static_cast<int>(code); }

}  // namespace kni::KNI_OS_BACKEND_NAMESPACE
