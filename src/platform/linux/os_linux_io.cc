// Linux backend: files, overlapped I/O through io_uring, and completion ports.
//
// A port created for a file owns one io_uring ring with room for 1,024 I/Os in
// flight (SQ 1,024 entries, CQ 2,048). The file is registered as the ring's
// fixed file 0, which spares every request a descriptor look-up. Every read
// or write on that file becomes an SQE on that ring whose user_data is the
// caller's Overlapped.
//
// When a request reaches the kernel depends on what completes it:
// - Direct I/O goes to a device, so ReadFile and WriteFile hand their SQE to
//   the kernel at once, one system call each. The device sees a resubmission
//   as soon as the engine makes it, not after the rest of its batch, and the
//   requests of a batch do not reach it in lockstep. A system call is small
//   beside a device's latency; on a virtio disk this took 4 KiB random reads
//   at queue depth 32 from 0.88x to about 1.1x of fio's io_uring engine.
// - Everything else (the page cache, pipes, character devices) is mostly
//   completed by the kernel inline, during the system call that submits it.
//   There SQEs stay in user space until the owning thread next enters the
//   kernel, at the latest in its next DequeueCompletions, so a batch of
//   completions and its resubmissions cost one system call; a call per
//   request made page-cached reads a third slower.
// A sampled latency starts just before ReadFile or WriteFile. For direct I/O
// that is when the request enters the kernel; in a batch it also includes the
// time the SQE waited for the rest of its batch to be processed, a few
// microseconds at most, and the kernel then does the work inside the call.
// Measured and left out: a flush threshold (every 4 or 8 SQEs: no better than
// at once for devices, worse than whole batches for the page cache), SQPOLL
// (about 0.8x on both, and a polling kernel thread per ring) and
// single-issuer rings with deferred task work (no gain either, and they would
// refuse the cancellation from other threads described below).
//
// A direct transfer pins its buffer's pages for the device and releases them
// afterwards, each time; that was a tenth of the kernel's time per 4 KiB read
// and most of it per 1 MiB read. The engine's buffers are therefore
// registered as the ring's fixed buffers once, before the run, and transfers
// inside them use READ_FIXED and WRITE_FIXED. That holds for every file, not
// only direct ones: a page-cache copy into registered pages is a plain copy
// between kernel pages rather than a copy to a user address with its checks,
// and page-cached 4 KiB random reads ran about 5 % faster with it (two runs
// side by side on two CPUs, swapped each round: 1.046, 0.97-1.10). Where the
// memory cannot be locked (RLIMIT_MEMLOCK), transfers use plain addresses.
//
// A file without a port has a small private ring of its own, created at open
// and with the file registered likewise; its single I/O is handed to the
// kernel and waited for by one system call in GetOverlappedResult or
// WaitForOverlappedResult (fio's io_uring engine makes two). A single-issuer
// ring with deferred task work, as fio's engine sets up, was measured with a
// doorbell that carries a CancelIoEx from another thread to the issuer (an
// eventfd polled inside the ring): about 5 % less latency per 4 KiB read on a
// virtio disk while the waiting thread stays on one CPU, and none when it
// moves between CPUs, as a host's worker does. So the ring stays one that any
// thread may cancel on. The wait's time-out, which lets a racing CancelIoEx
// be seen, made no measurable difference either.
//
// Packets posted to a port never reach the kernel: they go through a bounded
// queue inside the port. Taking them costs no system call; a dequeuer that
// finds the port empty sleeps on a futex, which a poster wakes.
//
// Cancellation uses IORING_REGISTER_SYNC_CANCEL, matching every request on the
// open file that the descriptor names (the fixed-file requests name the same
// one), and works from any thread because the rings are set up without
// IORING_SETUP_SINGLE_ISSUER. The kernel cannot see SQEs that are still in
// user space, so every CancelIoEx advances the file's cancel epoch; after the
// owner hands SQEs to the kernel it compares the epoch with the one read when
// they were prepared and, if a CancelIoEx ran in between, cancels them itself.
// The first wait after a submission is kept short so that this check comes
// soon.
//
// Every offset is an absolute position: one that the kernel would take for
// "the file's current position" (2^64 - 1, or anything from 2^63 up) is
// refused with EINVAL before it reaches a ring or the fallback.
//
// A regular file or a block device ends a transfer early only at its end,
// which the engine reports as a short completion. A character device may end
// one early for no such reason (/dev/zero does with large blocks), so its I/O
// on a ring carries a StreamIo record that asks the kernel for the rest until
// the block is complete, the device reports its end or the transfer fails. A
// FIFO read completes with what the FIFO holds, as on Windows, but first
// looks through a non-blocking descriptor of its own: io_uring would wait
// forever on a FIFO that never had a writer, where read(2) reports the end of
// the file at once.
//
// Where io_uring cannot be set up (a seccomp profile, a disabled or missing
// io_uring, a locked-memory limit), a port or a port-less file runs its I/O
// through the fallback of linux_fallback.h instead: kernel AIO for direct
// I/O, a small pool of I/O threads otherwise, inline transfers without a
// port, all completing through the posted-packet queue. The choice is made
// once per port, and once per file, when the ring's set-up is refused.
#include <fcntl.h>
#include <liburing.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/linux/linux_fallback.h"
#include "platform/linux/linux_internal.h"
#include "platform/linux/linux_path.h"
#include "platform/linux/linux_posted_queue.h"
#include "platform/os.h"

namespace kni::os {

inline constexpr unsigned kPortRingEntries = 1024;
inline constexpr unsigned kPrivateRingEntries = 2;

// One I/O on a character device: what it takes to ask for the rest of the
// block when a transfer ends early. Free while `overlapped` is nullptr.
// Thread-safety: the ring's owning thread only.
struct StreamIo {
  Overlapped* overlapped;
  unsigned char* buffer;
  uint64_t offset;
  uint64_t epoch;  // The file's cancel epoch when the I/O was started.
  uint32_t size;
  uint32_t done;  // Bytes moved so far.
  bool write;
};

// The StreamIo records of one ring; a record is in use from the start of its
// I/O until the I/O's completion is taken. Owning thread only.
struct StreamIos {
  StreamIo* records;
  uint32_t count;
  uint32_t next;  // Where the search for a free record starts.
};

// One io_uring ring and the state its owning thread keeps about it.
// Thread-safety: only the owning thread submits, waits and reaps; any thread
// may use ring_fd (fixed at set-up) to cancel.
struct Ring {
  io_uring uring;
  bool ready;
  // The file is registered as fixed file 0 of the ring, which spares the
  // kernel a descriptor look-up per I/O.
  bool fixed_file;
  // Memory registered as the ring's fixed buffers, in pieces of
  // kFixedBufferPiece bytes (the last may be shorter); buffers_size 0: none.
  unsigned char* buffers_base;
  uint64_t buffers_size;
  // The file's cancel epoch when the oldest SQE not yet handed to the kernel
  // was prepared. Owning thread only.
  uint64_t queued_epoch;
  // I/Os started and not yet reaped. Written by the owning thread only, read
  // by CancelIoEx on any thread.
  std::atomic<uint32_t> outstanding;
  StreamIos stream_ios;
};

// An open file. Thread-safety: I/O, GetOverlappedResult and CloseFile belong
// to the thread that issues the file's I/O; CancelIoEx may run on any thread
// until CloseFile.
struct File {
  int fd;
  // Opened for direct I/O: every request is handed to the kernel at once.
  bool eager;
  // A character device, whose transfers may end early for a reason other
  // than its end: its ring I/O runs through StreamIo records.
  bool stream;
  // A FIFO opened for reading: a second, non-blocking descriptor of it, which
  // tells at once whether data or the end of the file is there; else -1.
  int probe_fd;
  // SetUpRing's result for the private ring: 0 when the ring is usable,
  // else a negative errno.
  int private_ring_error;
  // The port the file's I/O completes through, set once by CreatePort.
  std::atomic<Port*> port;
  // Advanced by every CancelIoEx; see the comment at the top of this file.
  std::atomic<uint64_t> cancel_epoch;
  std::atomic<pthread_t> private_ring_issuer;
  Ring private_ring;
  // Port-less I/O when the private ring was refused.
  KNI_OS_BACKEND_NAMESPACE::fallback::FileIo fallback;
  StreamIo private_stream_ios[kPrivateRingEntries];
};

// A completion port. Thread-safety: DequeueCompletions and ClosePort belong to
// the thread that created the port, which also issues the file's I/O.
// PostCompletion may run on any number of threads at once. On a port without
// a file a post wakes a sleeping dequeuer at once; on a port with a file a
// packet posted by another thread is seen when the dequeuer's current wait
// on the ring ends (within 100 ms).
struct Port {
  File* file;
  pthread_t owner;
  Ring ring;
  // The file's I/O when the ring was refused; nullptr on the ring path.
  KNI_OS_BACKEND_NAMESPACE::fallback::PortIo* fallback;
  KNI_OS_BACKEND_NAMESPACE::internal::PostedQueue posted;
  StreamIo stream_ios[kPortRingEntries];
};

}  // namespace kni::os

namespace kni::KNI_OS_BACKEND_NAMESPACE {
namespace {

// Wait lengths for Enter. kNoWait only hands SQEs to the kernel.
inline constexpr int64_t kNoWait = -1;
inline constexpr int64_t kWaitForever = INT64_MAX;
// The first wait after a submission lasts at most this long, so that SQEs a
// CancelIoEx on another thread could not see are cancelled soon after.
inline constexpr int64_t kRecheckNs = 20 * internal::kNanosecondsPerMillisecond;
// A dequeue on a port with a file wakes this often to look for packets posted
// by other threads.
inline constexpr int64_t kPortWaitSliceNs =
    100 * internal::kNanosecondsPerMillisecond;
// How long CancelIoEx waits for requests that a kernel worker is executing.
inline constexpr int64_t kCancelWaitNs =
    100 * internal::kNanosecondsPerMillisecond;

// The first offset the kernel does not take as an absolute position: -1
// means the file position, and pread refuses every negative loff_t.
inline constexpr uint64_t kFirstRelativeOffset = uint64_t{1} << 63;

// Fixed buffers are registered in pieces of at most 1 GiB, the kernel's
// largest; a run's buffers fit in kMaxFixedBufferPieces of them or are not
// registered.
inline constexpr uint64_t kFixedBufferPiece = uint64_t{1} << 30;
inline constexpr unsigned kMaxFixedBufferPieces = 64;

// Marks a ring entry's user_data as a StreamIo rather than an Overlapped;
// both are at least 8-aligned.
inline constexpr uint64_t kStreamIoTag = 1;

void SetError(int code) { errno = code; }

// Sets up `ring` with `entries` SQEs. The optional set-up flags are tried
// first and dropped one by one if the kernel refuses them; no flag that
// confines submissions or cancellation to one thread is used. Returns 0 or a
// negative errno (-EPERM or -ENOSYS when io_uring is disabled or filtered).
int SetUpRing(Ring* ring, unsigned entries) {
  static constexpr unsigned kDropOrder[] = {IORING_SETUP_COOP_TASKRUN,
                                            IORING_SETUP_SUBMIT_ALL};
  unsigned flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SUBMIT_ALL;
  for (unsigned dropped = 0;; ++dropped) {
    io_uring_params params;
    std::memset(&params, 0, sizeof(params));
    params.flags = flags;
    const int result =
        io_uring_queue_init_params(entries, &ring->uring, &params);
    if (result == 0) {
      ring->ready = true;
      return 0;
    }
    if (result != -EINVAL || dropped == std::size(kDropOrder)) return result;
    flags &= ~kDropOrder[dropped];
  }
}

// Registers `fd` as the ring's fixed file 0. A ring that cannot register it
// names the descriptor in every request instead.
void RegisterFile(Ring* ring, int fd) {
  ring->fixed_file = io_uring_register_files(&ring->uring, &fd, 1) == 0;
}

void TearDownRing(Ring* ring) {
  if (!ring->ready) return;
  io_uring_queue_exit(&ring->uring);
  ring->ready = false;
  ring->fixed_file = false;
  ring->buffers_size = 0;
}

// Registers the `size` bytes at `base` as the ring's fixed buffers, so that
// a direct transfer into them needs no pinning and unpinning of its pages
// per request. A ring that cannot register them (RLIMIT_MEMLOCK, a kernel
// without fixed buffers) keeps transferring through plain addresses.
void RegisterBuffers(Ring* ring, void* base, uint64_t size) {
  if (!ring->ready || ring->buffers_size != 0 || size == 0 ||
      size > kFixedBufferPiece * kMaxFixedBufferPieces) {
    return;
  }
  iovec pieces[kMaxFixedBufferPieces];
  unsigned count = 0;
  auto* bytes = static_cast<unsigned char*>(base);
  for (uint64_t done = 0; done < size; done += kFixedBufferPiece) {
    pieces[count].iov_base = bytes + done;
    pieces[count].iov_len = std::min(size - done, kFixedBufferPiece);
    ++count;
  }
  if (io_uring_register_buffers(&ring->uring, pieces, count) == 0) {
    ring->buffers_base = bytes;
    ring->buffers_size = size;
  }
}

// The index of the fixed buffer that holds all `size` bytes at `buffer`, or
// -1 when none does.
int FixedBufferIndex(const Ring* ring, const unsigned char* buffer,
                     uint32_t size) {
  if (ring->buffers_size == 0 || buffer < ring->buffers_base) return -1;
  const uint64_t start = static_cast<uint64_t>(buffer - ring->buffers_base);
  if (start >= ring->buffers_size || size > ring->buffers_size - start) {
    return -1;
  }
  const uint64_t piece = start / kFixedBufferPiece;
  if (start + size > (piece + 1) * kFixedBufferPiece) return -1;
  return static_cast<int>(piece);
}

// Cancels every request on `fd` that the kernel knows in the ring. Returns
// the kernel's answer: a count, 0, or a negative errno.
int SyncCancel(const Ring* ring, int fd) {
  io_uring_sync_cancel_reg cancel;
  std::memset(&cancel, 0, sizeof(cancel));
  cancel.fd = fd;
  cancel.flags = IORING_ASYNC_CANCEL_FD | IORING_ASYNC_CANCEL_ALL;
  cancel.timeout.tv_sec = 0;
  cancel.timeout.tv_nsec = kCancelWaitNs;
  const long result = ::syscall(__NR_io_uring_register, ring->uring.ring_fd,
                                IORING_REGISTER_SYNC_CANCEL, &cancel, 1);
  return result < 0 ? internal::ErrnoResult() : static_cast<int>(result);
}

bool HasUnsubmitted(Ring* ring) { return io_uring_sq_ready(&ring->uring) > 0; }

// Called by the owner right after a system call that handed SQEs to the
// kernel: cancels them if a CancelIoEx ran since the oldest was prepared.
void CheckCancelAfterSubmit(Ring* ring, const File* file) {
  if (file == nullptr) return;
  if (file->cancel_epoch.load(std::memory_order_seq_cst) !=
      ring->queued_epoch) {
    SyncCancel(ring, file->fd);
  }
}

bool IsTransient(int result) {
  return result == -ETIME || result == -EINTR || result == -EAGAIN ||
         result == -EBUSY;
}

// Hands the ring's prepared SQEs to the kernel and, unless wait_ns is
// kNoWait, waits up to wait_ns (or without limit) for one completion, in one
// system call. Returns 0, also after a time-out or an interruption, or the
// negative errno of a failure.
int Enter(Ring* ring, const File* file, int64_t wait_ns) {
  const bool submitting = HasUnsubmitted(ring);
  int result = 0;
  io_uring_cqe* cqe = nullptr;
  if (wait_ns == kNoWait) {
    if (submitting) result = io_uring_submit(&ring->uring);
  } else if (wait_ns == kWaitForever && !submitting) {
    result = io_uring_wait_cqe(&ring->uring, &cqe);
  } else {
    const int64_t wait = submitting ? std::min(wait_ns, kRecheckNs) : wait_ns;
    __kernel_timespec timeout;
    timeout.tv_sec = wait / internal::kNanosecondsPerSecond;
    timeout.tv_nsec = wait % internal::kNanosecondsPerSecond;
    result = io_uring_submit_and_wait_timeout(&ring->uring, &cqe, 1, &timeout,
                                              nullptr);
  }
  if (submitting) CheckCancelAfterSubmit(ring, file);
  return result >= 0 || IsTransient(result) ? 0 : result;
}

// Stores one I/O's outcome in its Overlapped (internal = errno or 0,
// internal_high = bytes moved) and, when `entry` is given, in a dequeued entry.
// `result` is the kernel's: bytes moved, or a negative errno; `epoch` is the
// file's cancel epoch when the I/O was started.
void RecordCompletion(Overlapped* overlapped, int result, uint64_t epoch,
                      const File* file, CompletionEntry* entry) {
  uint32_t code = 0;
  uint32_t bytes = 0;
  if (result >= 0) {
    bytes = static_cast<uint32_t>(result);
  } else {
    code = internal::ErrorCode(result);
    // A request that a kernel worker was executing ends with EINTR when it is
    // cancelled; the epoch stored at submission tells it from a real EINTR.
    const bool cancelled_worker =
        code == EINTR && file != nullptr &&
        file->cancel_epoch.load(std::memory_order_acquire) != epoch;
    if (code == ECANCELED || cancelled_worker) code = kErrorOperationAborted;
  }
  overlapped->internal = code;
  overlapped->internal_high = bytes;
  if (entry != nullptr) {
    entry->completion_key = 0;
    entry->overlapped = overlapped;
    entry->internal = code;
    entry->bytes_transferred = bytes;
  }
}

// The next free SQE of the ring, handing the prepared ones to the kernel
// first when there is none; nullptr with errno set when none can be had.
io_uring_sqe* NextSqe(Ring* ring, const File* file) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring->uring);
  if (sqe != nullptr) return sqe;
  const int result = Enter(ring, file, kNoWait);
  if (result != 0) {
    internal::SetErrno(result);
    return nullptr;
  }
  sqe = io_uring_get_sqe(&ring->uring);
  if (sqe == nullptr) SetError(EAGAIN);
  return sqe;
}

// Fills an SQE with one read or write on the ring's file (descriptor `fd`,
// or its fixed file when the ring has one).
void PrepareTransfer(io_uring_sqe* sqe, const Ring* ring, int fd, bool write,
                     unsigned char* buffer, uint32_t size, uint64_t offset,
                     uint64_t user_data) {
  const int target = ring->fixed_file ? 0 : fd;
  const int index = FixedBufferIndex(ring, buffer, size);
  if (index >= 0) {
    if (write) {
      io_uring_prep_write_fixed(sqe, target, buffer, size, offset, index);
    } else {
      io_uring_prep_read_fixed(sqe, target, buffer, size, offset, index);
    }
  } else if (write) {
    io_uring_prep_write(sqe, target, buffer, size, offset);
  } else {
    io_uring_prep_read(sqe, target, buffer, size, offset);
  }
  if (ring->fixed_file) sqe->flags |= IOSQE_FIXED_FILE;
  sqe->user_data = user_data;
}

// A free StreamIo record of the ring, or nullptr. Owning thread only; the
// record is taken once its `overlapped` is set.
StreamIo* FindFreeStreamIo(StreamIos* pool) {
  for (uint32_t k = 0; k < pool->count; ++k) {
    const uint32_t index = (pool->next + k) % pool->count;
    if (pool->records[index].overlapped == nullptr) {
      pool->next = (index + 1) % pool->count;
      return &pool->records[index];
    }
  }
  return nullptr;
}

// Takes one completion of a StreamIo's transfer, whose kernel result is
// *result. Returns true when the rest of the block has been asked for and
// the I/O is still in flight. Otherwise the I/O ends, and *result becomes
// its outcome: the bytes of the whole block moved so far, or a negative
// errno. A CancelIoEx since the I/O started ends it as cancelled.
bool ContinueStreamIo(Ring* ring, const File* file, StreamIo* io, int* result) {
  if (*result < 0) return false;
  io->done += static_cast<uint32_t>(*result);
  if (*result == 0 || io->done >= io->size || file == nullptr) {
    *result = static_cast<int>(io->done);
    return false;
  }
  if (file->cancel_epoch.load(std::memory_order_seq_cst) != io->epoch) {
    *result = -ECANCELED;
    return false;
  }
  io_uring_sqe* sqe = NextSqe(ring, file);
  if (sqe == nullptr) {
    *result = internal::ErrnoResult();
    return false;
  }
  // The epoch has not moved since the I/O started; a CancelIoEx from here on
  // is caught by the check after the next submission.
  if (io_uring_sq_ready(&ring->uring) == 1) ring->queued_epoch = io->epoch;
  PrepareTransfer(sqe, ring, file->fd, io->write, io->buffer + io->done,
                  io->size - io->done, io->offset + io->done,
                  reinterpret_cast<uint64_t>(io) | kStreamIoTag);
  return true;
}

// Takes up to `count` completions from the ring's CQ into `entries`, or every
// available one when `entries` is nullptr. No system call, except to hand
// over the rest of a StreamIo's block when the SQ is full.
uint32_t ReapRing(Ring* ring, const File* file, CompletionEntry* entries,
                  uint32_t count) {
  uint32_t taken = 0;
  unsigned seen = 0;
  unsigned head;
  io_uring_cqe* cqe;
  io_uring_for_each_cqe(&ring->uring, head, cqe) {
    if (entries != nullptr && taken == count) break;
    ++seen;
    // liburing's own time-out requests on kernels without EXT_ARG.
    if (cqe->user_data == LIBURING_UDATA_TIMEOUT || cqe->user_data == 0) {
      continue;
    }
    int result = cqe->res;
    Overlapped* overlapped;
    uint64_t epoch;
    if ((cqe->user_data & kStreamIoTag) != 0) {
      auto* io = reinterpret_cast<StreamIo*>(cqe->user_data & ~kStreamIoTag);
      if (ContinueStreamIo(ring, file, io, &result)) continue;
      overlapped = io->overlapped;
      epoch = io->epoch;
      io->overlapped = nullptr;
    } else {
      overlapped = static_cast<Overlapped*>(io_uring_cqe_get_data(cqe));
      epoch = internal::CancelEpochOf(overlapped);
    }
    RecordCompletion(overlapped, result, epoch, file,
                     entries != nullptr ? &entries[taken] : nullptr);
    ++taken;
  }
  io_uring_cq_advance(&ring->uring, seen);
  if (taken > 0) {
    ring->outstanding.store(
        ring->outstanding.load(std::memory_order_relaxed) - taken,
        std::memory_order_relaxed);
  }
  return taken;
}

// Accepts an I/O whose outcome is known before it reaches a ring, with the
// kernel-style `result`: it completes through the port when the file has
// one, else GetOverlappedResult finds it. Returns false with kErrorIoPending,
// or with errno when the port takes no more packets.
bool FinishAtOnce(Port* port, Overlapped* overlapped, int result) {
  RecordCompletion(overlapped, result, 0, nullptr, nullptr);
  if (port != nullptr &&
      !fallback::PostPacket(
          port, static_cast<uint32_t>(overlapped->internal_high), overlapped,
          static_cast<uint32_t>(overlapped->internal))) {
    return false;
  }
  SetError(kErrorIoPending);
  return false;
}

// Prepares one read or write. The I/O is accepted (false with
// kErrorIoPending) and completes through the file's port, or through its
// private ring when it has none.
bool StartIo(File* file, bool write, void* buffer, uint32_t size,
             Overlapped* overlapped) {
  if (file == nullptr || overlapped == nullptr) {
    SetError(EINVAL);
    return false;
  }
  const uint64_t offset =
      uint64_t{overlapped->offset} | (uint64_t{overlapped->offset_high} << 32);
  if (offset >= kFirstRelativeOffset) {
    SetError(EINVAL);
    return false;
  }
  Port* port = file->port.load(std::memory_order_relaxed);
  if (port != nullptr && port->fallback != nullptr) {
    return fallback::StartPortIo(port->fallback, write, buffer, size,
                                 overlapped);
  }
  if (port == nullptr && file->fallback.enabled) {
    return fallback::StartFileIo(&file->fallback, file->fd, &file->cancel_epoch,
                                 write, buffer, size, overlapped);
  }
  Ring* ring = nullptr;
  const File* ring_file = file;
  if (port != nullptr) {
    ring = &port->ring;
  } else {
    if (file->private_ring_error != 0) {
      internal::SetErrno(file->private_ring_error);
      return false;
    }
    ring = &file->private_ring;
    file->private_ring_issuer.store(::pthread_self(),
                                    std::memory_order_relaxed);
  }
  StreamIo* io = nullptr;
  if (file->stream) {
    io = FindFreeStreamIo(&ring->stream_ios);
    if (io == nullptr) {
      SetError(EAGAIN);
      return false;
    }
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (!write && file->probe_fd >= 0) {
    // Data, the end of the file or a failure: known now. Only an empty FIFO
    // with a writer goes on to the ring, to wait there.
    const ssize_t probed = ::read(file->probe_fd, bytes, size);
    if (probed >= 0 || errno != EAGAIN) {
      return FinishAtOnce(
          port, overlapped,
          probed >= 0 ? static_cast<int>(probed) : internal::ErrnoResult());
    }
  }
  io_uring_sqe* sqe = NextSqe(ring, ring_file);
  if (sqe == nullptr) return false;
  // Counted before the epoch is read, and CancelIoEx does the reverse, so that
  // a CancelIoEx that sees no outstanding I/O precedes this I/O's epoch.
  ring->outstanding.store(ring->outstanding.load(std::memory_order_relaxed) + 1,
                          std::memory_order_seq_cst);
  const uint64_t epoch = file->cancel_epoch.load(std::memory_order_seq_cst);
  if (io_uring_sq_ready(&ring->uring) == 1) ring->queued_epoch = epoch;
  uint64_t user_data = reinterpret_cast<uint64_t>(overlapped);
  if (io != nullptr) {
    *io = StreamIo{overlapped, bytes, offset, epoch, size, 0, write};
    user_data = reinterpret_cast<uint64_t>(io) | kStreamIoTag;
  }
  PrepareTransfer(sqe, ring, file->fd, write, bytes, size, offset, user_data);
  internal::MarkInFlight(overlapped, epoch);
  // A failure to hand it over leaves the request queued; the next dequeue
  // tries again and reports the ring's failure.
  if (port != nullptr && file->eager) Enter(ring, ring_file, kNoWait);
  SetError(kErrorIoPending);
  return false;
}

// Brings a port-less I/O's outcome into its Overlapped: reaps the private
// ring, and with `wait` blocks until the I/O has finished. Returns 0,
// kIoIncompleteResult while it is in flight (only without wait), or a negative
// errno.
int FinishPrivateIo(File* file, Overlapped* overlapped, bool wait) {
  Ring* ring = &file->private_ring;
  for (;;) {
    ReapRing(ring, file, nullptr, 0);
    if (!internal::InFlight(overlapped)) return 0;
    if (!wait) {
      const int result = Enter(ring, file, kNoWait);
      if (result != 0) return result;
      ReapRing(ring, file, nullptr, 0);
      return internal::InFlight(overlapped) ? internal::kIoIncompleteResult : 0;
    }
    const int result = Enter(ring, file, kWaitForever);
    if (result != 0) return result;
  }
}

// Time left until deadline_ns (CLOCK_MONOTONIC; negative: no deadline), or
// 0 once it has passed; kWaitForever without a deadline.
int64_t TimeLeft(int64_t deadline_ns) {
  if (deadline_ns < 0) return kWaitForever;
  const int64_t left = deadline_ns - internal::MonotonicNanoseconds();
  return left > 0 ? left : 0;
}

// Waits until deadline_ns for a port-less I/O on the private ring. Returns 0
// once it has finished, kWaitTimeoutResult, or a negative errno.
int WaitPrivateIo(File* file, Overlapped* overlapped, int64_t deadline_ns) {
  Ring* ring = &file->private_ring;
  for (;;) {
    ReapRing(ring, file, nullptr, 0);
    if (!internal::InFlight(overlapped)) return 0;
    const int64_t left = TimeLeft(deadline_ns);
    if (left == 0) return internal::kWaitTimeoutResult;
    const int result = Enter(ring, file, left);
    if (result != 0) return result;
  }
}

// The same for the fallback's port-less request, which is only ever pending
// on a stream: the descriptor is polled in slices, so that a CancelIoEx (which
// advances the epoch) is seen within one.
int WaitFallbackFileIo(File* file, Overlapped* overlapped,
                       int64_t deadline_ns) {
  constexpr int64_t kSliceNs = 100 * internal::kNanosecondsPerMillisecond;
  for (;;) {
    const int error =
        fallback::FinishFileIo(&file->fallback, file->fd, &file->cancel_epoch,
                               overlapped, /*wait=*/false);
    if (error != internal::kIoIncompleteResult) return error;
    const int64_t left = TimeLeft(deadline_ns);
    if (left == 0) return internal::kWaitTimeoutResult;
    const int64_t slice = std::min(left, kSliceNs);
    pollfd ready = {file->fd,
                    static_cast<short>(file->fallback.write ? POLLOUT : POLLIN),
                    0};
    ::poll(&ready, 1,
           static_cast<int>((slice + internal::kNanosecondsPerMillisecond - 1) /
                            internal::kNanosecondsPerMillisecond));
  }
}

// Returns the CancelIoEx outcome on one ring: 1 when I/O was outstanding (it is
// cancelled unless it had finished), 0 when there was none, else a negative
// errno. I/O started while CancelIoEx runs may or may not be cancelled.
int CancelOnRing(Ring* ring, const File* file, bool on_owner_thread) {
  if (!ring->ready || ring->outstanding.load(std::memory_order_seq_cst) == 0) {
    return 0;
  }
  // The owner first hands over prepared SQEs, so that they are cancelled too;
  // on other threads the owner's check after its next submission does it.
  if (on_owner_thread && HasUnsubmitted(ring)) io_uring_submit(&ring->uring);
  const int result = SyncCancel(ring, file->fd);
  if (result >= 0 || result == -ETIME || result == -EALREADY ||
      result == -ENOENT) {
    return 1;
  }
  return result;
}

// Whether any I/O on the file is outstanding: on `port`, the file's port or
// nullptr, or without one. From any thread until CloseFile.
bool HasOutstandingIo(const File* file, const Port* port) {
  if (port != nullptr &&
      (port->fallback != nullptr
           ? fallback::PortIoOutstanding(port->fallback)
           : port->ring.outstanding.load(std::memory_order_seq_cst) != 0)) {
    return true;
  }
  if (file->fallback.enabled)
    return fallback::FileIoOutstanding(&file->fallback);
  return file->private_ring_error == 0 &&
         file->private_ring.outstanding.load(std::memory_order_seq_cst) != 0;
}

// Closes `fd` without losing the errno of the failure that made us close it.
void CloseKeepingError(int fd) {
  const int error = errno;
  ::close(fd);
  errno = error;
}

// A second, non-blocking read descriptor of the FIFO open at `name` with
// `status`, or -1 with errno set. A path that names another file by now is
// refused with ESTALE.
int OpenProbe(const char* name, const struct stat& status) {
  const int probe = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (probe < 0) return -1;
  struct stat probe_status;
  if (::fstat(probe, &probe_status) != 0) {
    CloseKeepingError(probe);
    return -1;
  }
  if (probe_status.st_dev != status.st_dev ||
      probe_status.st_ino != status.st_ino) {
    ::close(probe);
    SetError(ESTALE);
    return -1;
  }
  return probe;
}

}  // namespace

File* OpenFile(const PathChar* path, uint32_t desired_access,
               uint32_t share_mode, uint32_t creation_disposition,
               uint32_t flags_and_attributes) {
  static_cast<void>(share_mode);  // Linux does not lock files against others.
  if (path == nullptr || creation_disposition != kOpenExisting) {
    SetError(EINVAL);
    return nullptr;
  }
  char name[PATH_MAX];
  size_t length = 0;
  const int path_error =
      internal::Utf8PathLength(path, sizeof(name) - 1, &length);
  if (path_error != 0) {
    internal::SetErrno(path_error);
    return nullptr;
  }
  internal::EncodeUtf8Path(path, name);

  // Never O_CREAT or O_TRUNC. O_NONBLOCK keeps the open of a FIFO without a
  // writer from blocking; it is cleared below because io_uring would fail
  // reads on a non-blocking descriptor with EAGAIN instead of waiting.
  int open_flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  open_flags |= (desired_access & kGenericWrite) != 0 ? O_RDWR : O_RDONLY;
  if ((flags_and_attributes & kFileFlagNoBuffering) != 0)
    open_flags |= O_DIRECT;
  if ((flags_and_attributes & kFileFlagWriteThrough) != 0)
    open_flags |= O_DSYNC;
  // Transfers leave the file's access time alone: a benchmark changes no more
  // of its target than it is asked to, and deciding whether the access time
  // is due costs every read. Only the file's owner (or a caller with
  // CAP_FOWNER) may ask for that; anyone else gets the file as without it.
  int fd = ::open(name, open_flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(name, open_flags);
  if (fd < 0) return nullptr;

  struct stat status;
  if (::fstat(fd, &status) != 0) {
    CloseKeepingError(fd);
    return nullptr;
  }
  if (S_ISDIR(status.st_mode)) {
    ::close(fd);
    SetError(EISDIR);
    return nullptr;
  }
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 ||
      ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    CloseKeepingError(fd);
    return nullptr;
  }
  // Access-pattern hints; a file that takes none (a FIFO) is still opened.
  // With both hints the sequential one wins.
  if ((flags_and_attributes & kFileFlagRandomAccess) != 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  }
  if ((flags_and_attributes & kFileFlagSequentialScan) != 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  int probe_fd = -1;
  if (S_ISFIFO(status.st_mode) && (open_flags & O_ACCMODE) == O_RDONLY) {
    probe_fd = OpenProbe(name, status);
    if (probe_fd < 0) {
      CloseKeepingError(fd);
      return nullptr;
    }
  }

  auto* file = static_cast<File*>(internal::MapObject(sizeof(File)));
  if (file == nullptr) {
    if (probe_fd >= 0) CloseKeepingError(probe_fd);
    CloseKeepingError(fd);
    return nullptr;
  }
  file->fd = fd;
  file->eager = (open_flags & O_DIRECT) != 0;
  file->stream = S_ISCHR(status.st_mode);
  file->probe_fd = probe_fd;
  file->private_ring.stream_ios =
      StreamIos{file->private_stream_ios, kPrivateRingEntries, 0};
  // A refused private ring does not fail the open: a port can still be made
  // for the file, and port-less I/O reports this code.
  file->private_ring_error =
      SetUpRing(&file->private_ring, kPrivateRingEntries);
  if (file->private_ring_error == 0) {
    RegisterFile(&file->private_ring, fd);
  } else if (fallback::IsRefusal(file->private_ring_error)) {
    fallback::InitFileIo(&file->fallback, fd);
  }
  return file;
}

bool GetFileSize(File* file, int64_t* size) {
  if (file == nullptr || size == nullptr) {
    SetError(EINVAL);
    return false;
  }
  struct stat status;
  if (::fstat(file->fd, &status) != 0) return false;
  if (S_ISBLK(status.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(file->fd, BLKGETSIZE64, &bytes) != 0) return false;
    *size = static_cast<int64_t>(bytes);
    return true;
  }
  *size = status.st_size;
  return true;
}

bool ReadFile(File* file, void* buffer, uint32_t size, Overlapped* overlapped) {
  return StartIo(file, /*write=*/false, buffer, size, overlapped);
}

bool WriteFile(File* file, const void* buffer, uint32_t size,
               Overlapped* overlapped) {
  return StartIo(file, /*write=*/true, const_cast<void*>(buffer), size,
                 overlapped);
}

bool GetOverlappedResult(File* file, Overlapped* overlapped, uint32_t* bytes,
                         bool wait) {
  if (file == nullptr || overlapped == nullptr || bytes == nullptr) {
    SetError(EINVAL);
    return false;
  }
  *bytes = 0;
  if (internal::InFlight(overlapped)) {
    if (file->port.load(std::memory_order_relaxed) != nullptr) {
      // The port's dequeuer brings the outcome; waiting here would take the
      // completion away from the port.
      SetError(wait ? EINVAL : internal::kIoIncomplete);
      return false;
    }
    const int error =
        file->fallback.enabled
            ? fallback::FinishFileIo(&file->fallback, file->fd,
                                     &file->cancel_epoch, overlapped, wait)
            : FinishPrivateIo(file, overlapped, wait);
    if (error != 0) {
      internal::SetErrno(error);
      return false;
    }
  }
  *bytes = static_cast<uint32_t>(overlapped->internal_high);
  if (overlapped->internal != 0) {
    SetError(static_cast<int>(overlapped->internal));
    return false;
  }
  return true;
}

bool WaitForOverlappedResult(File* file, Overlapped* overlapped,
                             uint32_t* bytes, uint32_t timeout_ms) {
  if (file == nullptr || overlapped == nullptr || bytes == nullptr) {
    SetError(EINVAL);
    return false;
  }
  if (internal::InFlight(overlapped)) {
    *bytes = 0;
    if (file->port.load(std::memory_order_relaxed) != nullptr) {
      SetError(EINVAL);  // As GetOverlappedResult's wait.
      return false;
    }
    const int64_t deadline_ns =
        timeout_ms == kInfinite
            ? -1
            : internal::MonotonicNanoseconds() +
                  int64_t{timeout_ms} * internal::kNanosecondsPerMillisecond;
    const int error = file->fallback.enabled
                          ? WaitFallbackFileIo(file, overlapped, deadline_ns)
                          : WaitPrivateIo(file, overlapped, deadline_ns);
    if (error != 0) {
      internal::SetErrno(error);
      return false;
    }
  }
  // Finished: the outcome as GetOverlappedResult reports it.
  return KNI_OS_BACKEND_NAMESPACE::GetOverlappedResult(file, overlapped, bytes,
                                                       /*wait=*/false);
}

bool CancelIoEx(File* file) {
  if (file == nullptr) {
    SetError(EINVAL);
    return false;
  }
  // Also looked for before the epoch advances: the advance alone aborts a
  // request that a pool thread or the owner checks against it, which may
  // then be complete before the backends are asked below. It was found all
  // the same.
  const bool found_before =
      HasOutstandingIo(file, file->port.load(std::memory_order_acquire));
  file->cancel_epoch.fetch_add(1, std::memory_order_seq_cst);
  os::ReachPoint(os::TestPoint::kCancelAdvanced);
  const pthread_t self = ::pthread_self();
  int outcomes[2] = {0, 0};
  Port* port = file->port.load(std::memory_order_acquire);
  if (port != nullptr) {
    outcomes[0] = port->fallback != nullptr
                      ? fallback::CancelPortIo(port->fallback)
                      : CancelOnRing(&port->ring, file,
                                     ::pthread_equal(port->owner, self) != 0);
  }
  if (file->fallback.enabled) {
    outcomes[1] = fallback::FileIoOutstanding(&file->fallback) ? 1 : 0;
  } else if (file->private_ring_error == 0) {
    const pthread_t issuer =
        file->private_ring_issuer.load(std::memory_order_relaxed);
    outcomes[1] = CancelOnRing(&file->private_ring, file,
                               ::pthread_equal(issuer, self) != 0);
  }
  if (outcomes[0] == 1 || outcomes[1] == 1) return true;
  const int failure = outcomes[0] < 0 ? outcomes[0] : outcomes[1];
  if (failure >= 0 && found_before) return true;
  internal::SetErrno(failure < 0 ? failure : -ENOENT);  // Nothing to cancel.
  return false;
}

void UseBuffers(File* file, void* base, uint64_t size) {
  if (file == nullptr) return;
  Port* port = file->port.load(std::memory_order_relaxed);
  if (port != nullptr) {
    RegisterBuffers(&port->ring, base, size);
  } else if (file->private_ring_error == 0) {
    RegisterBuffers(&file->private_ring, base, size);
  }
}

void CloseFile(File* file) {
  if (file == nullptr) return;
  Port* port = file->port.load(std::memory_order_relaxed);
  if (port != nullptr) {
    // SQEs still in user space name this descriptor: hand them over while it
    // is open, then let the port forget the file.
    if (port->fallback != nullptr) {
      fallback::StopPortIo(port->fallback);
    } else if (HasUnsubmitted(&port->ring)) {
      io_uring_submit(&port->ring.uring);
    }
    port->file = nullptr;
  }
  TearDownRing(&file->private_ring);
  if (file->probe_fd >= 0) ::close(file->probe_fd);
  ::close(file->fd);
  internal::UnmapObject(file, sizeof(File));
}

Port* CreatePort(File* file) {
  if (file != nullptr &&
      file->port.load(std::memory_order_relaxed) != nullptr) {
    SetError(EINVAL);
    return nullptr;
  }
  auto* port = static_cast<Port*>(internal::MapObject(sizeof(Port)));
  if (port == nullptr) return nullptr;
  internal::InitPostedQueue(&port->posted);
  if (file != nullptr) {
    const int error = SetUpRing(&port->ring, kPortRingEntries);
    if (error != 0) {
      // Where io_uring is refused the port runs the file's I/O without it;
      // its dequeue then waits on the posted-packet queue alone.
      if (fallback::IsRefusal(error)) {
        port->fallback =
            fallback::CreatePortIo(port, file->fd, &file->cancel_epoch);
      }
      if (port->fallback == nullptr) {
        const int failure =
            fallback::IsRefusal(error) ? internal::ErrnoResult() : error;
        internal::UnmapObject(port, sizeof(Port));
        internal::SetErrno(failure);
        return nullptr;
      }
    }
    if (port->ring.ready) RegisterFile(&port->ring, file->fd);
    port->ring.stream_ios = StreamIos{port->stream_ios, kPortRingEntries, 0};
    port->file = file;
    port->owner = ::pthread_self();
    file->port.store(port, std::memory_order_release);
  }
  return port;
}

bool PostCompletion(Port* port, uint32_t bytes, Overlapped* overlapped) {
  if (port == nullptr) {
    SetError(EINVAL);
    return false;
  }
  return fallback::PostPacket(port, bytes, overlapped, 0);
}

bool fallback::PostPacket(Port* port, uint32_t bytes, Overlapped* overlapped,
                          uint32_t code) {
  return internal::PostPacket(&port->posted, bytes, overlapped, code);
}

bool DequeueCompletions(Port* port, CompletionEntry* entries, uint32_t count,
                        uint32_t* removed, uint32_t timeout_ms) {
  if (removed != nullptr) *removed = 0;
  if (port == nullptr || entries == nullptr || removed == nullptr ||
      count == 0) {
    SetError(EINVAL);
    return false;
  }
  Ring* ring = port->ring.ready ? &port->ring : nullptr;
  // A fallback port on kernel AIO, whose completions wait in the kernel until
  // the dequeue collects them.
  fallback::PortIo* collecting =
      port->fallback != nullptr && fallback::CollectsInDequeue(port->fallback)
          ? port->fallback
          : nullptr;
  // The clock is read only once nothing is ready, so that a busy port costs
  // no clock read beyond the caller's own.
  constexpr int64_t kNotYetRead = -2;
  int64_t deadline_ns = kNotYetRead;
  for (;;) {
    uint32_t taken = internal::TakePostedPackets(&port->posted, entries, count);
    if (ring != nullptr) {
      taken += ReapRing(ring, port->file, entries + taken, count - taken);
      if (taken > 0 && HasUnsubmitted(ring)) {
        // The entries are taken already; a failure here shows again on the
        // next call.
        Enter(ring, port->file, kNoWait);
      }
    } else if (taken == 0 && collecting != nullptr) {
      fallback::WaitPortIo(collecting, 0);
      taken = internal::TakePostedPackets(&port->posted, entries, count);
    }
    if (taken > 0) {
      *removed = taken;
      return true;
    }
    if (deadline_ns == kNotYetRead) {
      deadline_ns =
          timeout_ms == kInfinite
              ? -1
              : internal::MonotonicNanoseconds() +
                    int64_t{timeout_ms} * internal::kNanosecondsPerMillisecond;
    }
    int64_t remaining = kWaitForever;
    if (deadline_ns >= 0) {
      remaining = deadline_ns - internal::MonotonicNanoseconds();
      if (remaining <= 0) {
        if (ring != nullptr && HasUnsubmitted(ring)) {
          const int result = Enter(ring, port->file, kNoWait);
          if (result != 0) {
            internal::SetErrno(result);
            return false;
          }
          continue;  // Look once more at what the submission brought.
        }
        SetError(kWaitTimeout);
        return false;
      }
    }
    if (ring != nullptr) {
      const int result =
          Enter(ring, port->file, std::min(remaining, kPortWaitSliceNs));
      if (result != 0) {
        internal::SetErrno(result);
        return false;
      }
    } else if (collecting != nullptr) {
      fallback::WaitPortIo(collecting, std::min(remaining, kPortWaitSliceNs));
    } else {
      internal::SleepUntilPosted(&port->posted, deadline_ns);
    }
  }
}

void ClosePort(Port* port) {
  if (port == nullptr) return;
  if (port->file != nullptr) {
    port->file->port.store(nullptr, std::memory_order_release);
  }
  fallback::DestroyPortIo(port->fallback);
  // The kernel cancels whatever is still in flight on its own time; closing
  // the ring does not wait for it.
  TearDownRing(&port->ring);
  internal::UnmapObject(port, sizeof(Port));
}

}  // namespace kni::KNI_OS_BACKEND_NAMESPACE
