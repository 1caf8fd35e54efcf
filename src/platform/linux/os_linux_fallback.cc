// The Linux backend's I/O without io_uring: kernel AIO for direct I/O, a pool
// of I/O threads for the rest, inline transfers for port-less I/O. How each
// works and what it costs is described in linux_fallback.h.
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/linux/linux_fallback.h"
#include "platform/linux/linux_internal.h"
#include "platform/os.h"

#ifdef KNI_FAULT_SEAM
#include "platform/fault/fault_seam.h"
#endif

namespace kni::KNI_OS_BACKEND_NAMESPACE::fallback {

// One request waiting for a pool thread. `sequence` tells whose turn the
// cell is, as in the port's posted-packet queue: position + 1 once a request
// is stored for `position`, position + capacity once it has been taken.
struct Request {
  std::atomic<uint64_t> sequence;
  Overlapped* overlapped;
  void* buffer;
  uint64_t offset;
  uint64_t epoch;
  uint32_t size;
  bool write;
};

inline constexpr uint32_t kQueueCapacity = 1024;
inline constexpr uint64_t kQueueMask = kQueueCapacity - 1;
inline constexpr uint32_t kPoolThreads = 4;
// ThreadSanitizer keeps state of its own on every thread's stack and cannot
// start a thread on less than about 900 KiB.
#if defined(__SANITIZE_THREAD__)
inline constexpr size_t kStackBytes = 1024 * 1024;
#else
inline constexpr size_t kStackBytes = 256 * 1024;
#endif
// Room for as many requests in flight as a port takes (the engine's largest
// queue depth).
inline constexpr uint32_t kAioSlots = KORVANE_NATIVE_MAX_QUEUE_DEPTH;
inline constexpr long kAioEventsPerWait = 64;

// Thread-safety: StartPortIo, WaitPortIo, StopPortIo and DestroyPortIo
// belong to the port's owner; CancelPortIo may run on any thread; the pool
// threads take requests and post completions.
struct PortIo {
  Port* port;
  int fd;
  const std::atomic<uint64_t>* epoch;
  bool stream;
  bool use_aio;
  // Buffered reads are tried inline with RWF_NOWAIT until the file system
  // says it does not support that.
  bool try_nowait;
  bool stopped;
  std::atomic<bool> stopping;
  // Requests accepted and not yet completed.
  std::atomic<uint32_t> outstanding;

  uint32_t thread_count;
  pthread_t threads[kPoolThreads];
  unsigned char* stacks;
  size_t stacks_bytes;

  // The request queue: the owner pushes, pool threads take.
  alignas(64) uint64_t push_position;
  alignas(64) std::atomic<uint64_t> take_position;
  // Pool threads with nothing to do sleep on wake_sequence; sleepers counts
  // them so that a push wakes one only when one sleeps.
  alignas(64) std::atomic<uint32_t> wake_sequence;
  std::atomic<uint32_t> sleepers;
  Request cells[kQueueCapacity];

  // Kernel AIO, the owner's: a control block per slot, a stack of the free
  // slots, and which slots are in the kernel (read by CancelPortIo).
  aio_context_t aio;
  iocb blocks[kAioSlots];
  Overlapped* slot_overlapped[kAioSlots];
  std::atomic<uint32_t> in_flight[kAioSlots];
  uint32_t free_slots[kAioSlots];
  uint32_t free_count;
};

namespace {

// A finished transfer: errno (0 when it succeeded) and bytes moved.
struct Outcome {
  uint32_t code;
  uint32_t bytes;
};

bool IsStream(int fd) {
  struct stat status;
  return ::fstat(fd, &status) == 0 &&
         (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

// A stream is used without blocking, so that a wait for it can be ended.
void MakeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

uint64_t OffsetOf(const Overlapped* overlapped) {
  return uint64_t{overlapped->offset} |
         (uint64_t{overlapped->offset_high} << 32);
}

// Moves one block. A stream transfer is one read or write without an offset
// and ends with whatever it moved; when it would block it waits in slices,
// unless `wait` is false (returns false: not finished) or `cancelled()` says
// the request is abandoned (aborted). Any other transfer continues until the
// block is complete, the end of the file or an error; an offset the kernel
// cannot take fails with its EINVAL.
template <typename Cancelled>
bool Transfer(int fd, bool stream, bool write, void* buffer, uint32_t size,
              uint64_t offset, bool wait, Cancelled cancelled, Outcome* out) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (stream) {
    for (;;) {
      const ssize_t moved =
          write ? ::write(fd, bytes, size) : ::read(fd, bytes, size);
      if (moved >= 0) {
        *out = {0, static_cast<uint32_t>(moved)};
        return true;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        *out = {static_cast<uint32_t>(errno), 0};
        return true;
      }
      if (cancelled()) {
        *out = {kErrorOperationAborted, 0};
        return true;
      }
      if (!wait) return false;
      pollfd ready = {fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
      ::poll(&ready, 1, kStreamSliceMs);
    }
  }
  uint32_t done = 0;
  while (done < size) {
    const auto position = static_cast<off_t>(offset + done);
    const ssize_t moved =
        write ? ::pwrite(fd, bytes + done, size - done, position)
              : ::pread(fd, bytes + done, size - done, position);
    if (moved > 0) {
      done += static_cast<uint32_t>(moved);
    } else if (moved == 0) {
      break;  // End of file.
    } else if (errno != EINTR) {
      *out = {static_cast<uint32_t>(errno), done};
      return true;
    }
  }
  *out = {0, done};
  return true;
}

void Record(Overlapped* overlapped, Outcome outcome) {
  overlapped->internal = outcome.code;
  overlapped->internal_high = outcome.bytes;
}

// Hands a finished request to the port. The request's memory belongs to the
// engine again once the packet is posted.
void Complete(PortIo* io, Overlapped* overlapped, Outcome outcome) {
  Record(overlapped, outcome);
  io->outstanding.fetch_sub(1, std::memory_order_release);
  PostPacket(io->port, outcome.bytes, overlapped, outcome.code);
}

// Takes the oldest queued request, if any.
bool TryTake(PortIo* io, Request* request) {
  uint64_t position = io->take_position.load(std::memory_order_relaxed);
  for (;;) {
    Request& cell = io->cells[position & kQueueMask];
    const uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
    const auto lag = static_cast<int64_t>(sequence - (position + 1));
    if (lag < 0) return false;  // Empty.
    if (lag > 0) {
      position = io->take_position.load(std::memory_order_relaxed);
      continue;
    }
    if (io->take_position.compare_exchange_weak(position, position + 1,
                                                std::memory_order_relaxed)) {
      request->overlapped = cell.overlapped;
      request->buffer = cell.buffer;
      request->offset = cell.offset;
      request->epoch = cell.epoch;
      request->size = cell.size;
      request->write = cell.write;
      cell.sequence.store(position + kQueueCapacity, std::memory_order_release);
      return true;
    }
  }
}

// Waits for the next request; false once the pool is stopping.
bool NextRequest(PortIo* io, Request* request) {
  for (;;) {
    if (io->stopping.load(std::memory_order_acquire)) return false;
    if (TryTake(io, request)) return true;
    const uint32_t seen = io->wake_sequence.load(std::memory_order_acquire);
    io->sleepers.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const bool taken = TryTake(io, request);
    if (!taken && !io->stopping.load(std::memory_order_seq_cst)) {
      internal::FutexWait(&io->wake_sequence, seen, -1);
    }
    io->sleepers.fetch_sub(1, std::memory_order_relaxed);
    if (taken) return true;
  }
}

void* PoolThread(void* argument) {
  auto* io = static_cast<PortIo*>(argument);
  Request request;
  while (NextRequest(io, &request)) {
#ifdef KNI_FAULT_SEAM
    // The test build's seam may hold the request here, taken but not begun.
    ::kni::fault::RunBackendThreadHook();
#endif
    auto cancelled = [io, &request] {
      return io->stopping.load(std::memory_order_relaxed) ||
             io->epoch->load(std::memory_order_acquire) != request.epoch;
    };
    Outcome outcome;
    if (cancelled()) {
      outcome = {kErrorOperationAborted, 0};
    } else {
      Transfer(io->fd, io->stream, request.write, request.buffer, request.size,
               request.offset, /*wait=*/true, cancelled, &outcome);
    }
    Complete(io, request.overlapped, outcome);
  }
  return nullptr;
}

long AioSetup(unsigned events, aio_context_t* context) {
  return ::syscall(__NR_io_setup, events, context);
}

// Starts the port's threads on stacks of its own, with every signal blocked
// so that the host's signals go to its own threads. Returns 0 or a negative
// errno.
int StartThreads(PortIo* io) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // A stream has one thread, so that its requests take its data in the
  // order they were made.
  io->thread_count = io->stream ? 1 : kPoolThreads;
  io->stacks_bytes = io->thread_count * kStackBytes;
  io->stacks =
      static_cast<unsigned char*>(internal::MapObject(io->stacks_bytes));
  if (io->stacks == nullptr) return internal::ErrnoResult();
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  int error = 0;
  uint32_t started = 0;
  for (; started < io->thread_count; ++started) {
    unsigned char* stack = io->stacks + started * kStackBytes;
    ::mprotect(stack, page, PROT_NONE);  // A guard below the stack.
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstack(&attributes, stack + page, kStackBytes - page);
    error =
        ::pthread_create(&io->threads[started], &attributes, &PoolThread, io);
    ::pthread_attr_destroy(&attributes);
    if (error != 0) break;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  io->thread_count = started;
  return -error;  // pthread_create's positive errno, as a helper's result.
}

bool Push(PortIo* io, Overlapped* overlapped, bool write, void* buffer,
          uint32_t size, uint64_t offset, uint64_t epoch) {
  const uint64_t position = io->push_position;
  Request& cell = io->cells[position & kQueueMask];
  if (cell.sequence.load(std::memory_order_acquire) != position) return false;
  cell.overlapped = overlapped;
  cell.buffer = buffer;
  cell.offset = offset;
  cell.epoch = epoch;
  cell.size = size;
  cell.write = write;
  cell.sequence.store(position + 1, std::memory_order_release);
  io->push_position = position + 1;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (io->sleepers.load(std::memory_order_relaxed) != 0) {
    io->wake_sequence.fetch_add(1, std::memory_order_release);
    internal::FutexWake(&io->wake_sequence, 1);
  }
  return true;
}

bool StartAio(PortIo* io, bool write, void* buffer, uint32_t size,
              Overlapped* overlapped) {
  if (io->free_count == 0) {
    errno = EAGAIN;
    return false;
  }
  const uint32_t slot = io->free_slots[--io->free_count];
  iocb* block = &io->blocks[slot];
  std::memset(block, 0, sizeof(*block));
  block->aio_data = slot;
  block->aio_lio_opcode = write ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
  block->aio_fildes = static_cast<uint32_t>(io->fd);
  block->aio_buf = reinterpret_cast<uintptr_t>(buffer);
  block->aio_nbytes = size;
  block->aio_offset = static_cast<int64_t>(OffsetOf(overlapped));
  io->slot_overlapped[slot] = overlapped;
  io->in_flight[slot].store(1, std::memory_order_release);
  iocb* list[1] = {block};
  const long submitted = ::syscall(__NR_io_submit, io->aio, 1, list);
  if (submitted == 1) return true;
  const int error = submitted < 0 ? errno : EAGAIN;
  io->in_flight[slot].store(0, std::memory_order_relaxed);
  io->free_slots[io->free_count++] = slot;
  errno = error;
  return false;
}

}  // namespace

bool IsRefusal(int error) {
  // EPERM: a seccomp profile or kernel.io_uring_disabled; ENOSYS: a kernel
  // without io_uring; ENOMEM: a locked-memory limit too small for a ring.
  return error == -EPERM || error == -EACCES || error == -ENOSYS ||
         error == -ENOMEM;
}

void InitFileIo(FileIo* io, int fd) {
  io->enabled = true;
  io->stream = IsStream(fd);
  if (io->stream) MakeNonBlocking(fd);
}

bool StartFileIo(FileIo* io, int fd, const std::atomic<uint64_t>* epoch,
                 bool write, void* buffer, uint32_t size,
                 Overlapped* overlapped) {
  // Counted before the epoch is read, as on the ring path, so that a CancelIoEx
  // that finds nothing outstanding precedes this request's epoch.
  io->outstanding.store(1, std::memory_order_seq_cst);
  const uint64_t started = epoch->load(std::memory_order_seq_cst);
  internal::MarkInFlight(overlapped, started);
  io->buffer = buffer;
  io->size = size;
  io->write = write;
  auto cancelled = [epoch, started] {
    return epoch->load(std::memory_order_acquire) != started;
  };
  Outcome outcome;
  if (Transfer(fd, io->stream, write, buffer, size, OffsetOf(overlapped),
               /*wait=*/false, cancelled, &outcome)) {
    Record(overlapped, outcome);
    io->outstanding.store(0, std::memory_order_release);
  }
  errno = kErrorIoPending;
  return false;
}

int FinishFileIo(FileIo* io, int fd, const std::atomic<uint64_t>* epoch,
                 Overlapped* overlapped, bool wait) {
  if (!internal::InFlight(overlapped)) return 0;
  const uint64_t started = internal::CancelEpochOf(overlapped);
  auto cancelled = [epoch, started] {
    return epoch->load(std::memory_order_acquire) != started;
  };
  Outcome outcome;
  if (!Transfer(fd, io->stream, io->write, io->buffer, io->size, 0, wait,
                cancelled, &outcome)) {
    return internal::kIoIncompleteResult;
  }
  Record(overlapped, outcome);
  io->outstanding.store(0, std::memory_order_release);
  return 0;
}

bool FileIoOutstanding(const FileIo* io) {
  return io->outstanding.load(std::memory_order_seq_cst) != 0;
}

PortIo* CreatePortIo(Port* port, int fd, const std::atomic<uint64_t>* epoch) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return nullptr;
  auto* io = static_cast<PortIo*>(internal::MapObject(sizeof(PortIo)));
  if (io == nullptr) return nullptr;
  io->port = port;
  io->fd = fd;
  io->epoch = epoch;
  io->stream = IsStream(fd);
  if (io->stream) MakeNonBlocking(fd);
  const bool direct = (flags & O_DIRECT) != 0;
  for (uint32_t i = 0; i < kQueueCapacity; ++i) {
    io->cells[i].sequence.store(i, std::memory_order_relaxed);
  }
  // Kernel AIO is asynchronous only for direct I/O; where it cannot be set
  // up (a profile refusing it, or the system's aio-max-nr reached) the pool
  // serves direct I/O as well.
  if (direct && !io->stream && AioSetup(kAioSlots, &io->aio) == 0) {
    io->use_aio = true;
    for (uint32_t i = 0; i < kAioSlots; ++i) io->free_slots[i] = i;
    io->free_count = kAioSlots;
  }
  io->try_nowait = !direct && !io->stream;
  const int error = io->use_aio ? 0 : StartThreads(io);
  if (error != 0) {
    DestroyPortIo(io);
    internal::SetErrno(error);
    return nullptr;
  }
  return io;
}

bool StartPortIo(PortIo* io, bool write, void* buffer, uint32_t size,
                 Overlapped* overlapped) {
  io->outstanding.fetch_add(1, std::memory_order_seq_cst);
  const uint64_t epoch = io->epoch->load(std::memory_order_seq_cst);
  internal::MarkInFlight(overlapped, epoch);
  const uint64_t offset = OffsetOf(overlapped);
  bool accepted = false;
  if (io->use_aio) {
    accepted = StartAio(io, write, buffer, size, overlapped);
  } else {
    if (io->try_nowait && !write) {
      iovec vector = {buffer, size};
      const ssize_t moved =
          ::preadv2(io->fd, &vector, 1, static_cast<off_t>(offset), RWF_NOWAIT);
      if (moved == static_cast<ssize_t>(size)) {
        Complete(io, overlapped, {0, size});
        errno = kErrorIoPending;
        return false;
      }
      if (moved < 0 && errno == EOPNOTSUPP) io->try_nowait = false;
      // Anything else (data not cached, a short or failed read) is done
      // again, blocking, by a pool thread, which reports its outcome.
    }
    accepted = Push(io, overlapped, write, buffer, size, offset, epoch);
    if (!accepted) errno = EAGAIN;  // kQueueCapacity requests are waiting.
  }
  if (!accepted) {
    const int error = errno;
    io->outstanding.fetch_sub(1, std::memory_order_relaxed);
    errno = error;
    return false;
  }
  errno = kErrorIoPending;
  return false;
}

bool PortIoOutstanding(const PortIo* io) {
  return io->outstanding.load(std::memory_order_seq_cst) != 0;
}

int CancelPortIo(PortIo* io) {
  if (!PortIoOutstanding(io)) return 0;
  // Pool threads see the moved epoch themselves. Kernel AIO requests are
  // aborted where the kernel can; most files take no io_cancel, and their
  // requests complete with their own outcome.
  if (io->use_aio) {
    for (uint32_t slot = 0; slot < kAioSlots; ++slot) {
      if (io->in_flight[slot].load(std::memory_order_acquire) == 0) continue;
      io_event event;
      ::syscall(__NR_io_cancel, io->aio, &io->blocks[slot], &event);
    }
  }
  return 1;
}

bool CollectsInDequeue(const PortIo* io) { return io->use_aio; }

void WaitPortIo(PortIo* io, int64_t wait_ns) {
  io_event events[kAioEventsPerWait];
  timespec wait = {wait_ns / internal::kNanosecondsPerSecond,
                   wait_ns % internal::kNanosecondsPerSecond};
  const long count = ::syscall(__NR_io_getevents, io->aio, 1, kAioEventsPerWait,
                               events, &wait);
  for (long i = 0; i < count; ++i) {
    const auto slot = static_cast<uint32_t>(events[i].data);
    const int64_t result = events[i].res;
    const Outcome outcome = result >= 0
                                ? Outcome{0, static_cast<uint32_t>(result)}
                                : Outcome{internal::ErrorCode(result), 0};
    io->in_flight[slot].store(0, std::memory_order_relaxed);
    io->free_slots[io->free_count++] = slot;
    Complete(io, io->slot_overlapped[slot], outcome);
  }
}

void StopPortIo(PortIo* io) {
  if (io->stopped) return;
  io->stopped = true;
  io->stopping.store(true, std::memory_order_seq_cst);
  io->wake_sequence.fetch_add(1, std::memory_order_seq_cst);
  internal::FutexWake(&io->wake_sequence, INT_MAX);
  for (uint32_t i = 0; i < io->thread_count; ++i) {
    ::pthread_join(io->threads[i], nullptr);
  }
  io->thread_count = 0;
}

void DestroyPortIo(PortIo* io) {
  if (io == nullptr) return;
  StopPortIo(io);
  // Waits for requests still in the kernel, which may name the engine's
  // buffers until they complete.
  if (io->use_aio) ::syscall(__NR_io_destroy, io->aio);
  if (io->stacks != nullptr)
    internal::UnmapObject(io->stacks, io->stacks_bytes);
  internal::UnmapObject(io, sizeof(PortIo));
}

}  // namespace kni::KNI_OS_BACKEND_NAMESPACE::fallback
