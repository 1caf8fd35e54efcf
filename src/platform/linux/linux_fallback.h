// The Linux backend's second way to run file I/O, for hosts where io_uring
// cannot be set up (a container's seccomp profile refuses io_uring_setup, or
// kernel.io_uring_disabled is set). os_linux_io.cc chooses it once per port,
// and once per file for port-less I/O, when the ring's set-up is refused; the
// engine sees the same port semantics either way.
//
// How it works and what it costs:
// - A port on a file opened for direct I/O uses kernel AIO (io_submit and
//   io_getevents, called directly, so the library needs no extra shared
//   object). Each request is handed to the kernel at once, one system call
//   per request; the owner's dequeue, when the port's posted-packet queue
//   is empty, waits in io_getevents (in slices, so that packets posted by
//   other threads are still seen) and moves what came to that queue. That
//   is fio's libaio loop: no thread and no hop.
// - A port on any other file has a small pool of I/O threads running pread
//   and pwrite. A buffered read is first tried inline with RWF_NOWAIT, which
//   completes it without a hop when the data is in the page cache; otherwise
//   the request goes through a bounded queue to a pool thread, which posts
//   its completion to the port. Each such request costs a thread hop (a futex
//   wake when a pool thread sleeps) and is limited in concurrency by the pool
//   size.
// - Port-less I/O (one request at a time, waited for by its issuer) runs
//   inline in the issuing thread: ReadFile and WriteFile do the transfer
//   before they return, at the cost of one system call, like psync.
// - FIFOs and sockets are read and written without offsets and without
//   blocking, by one pool thread, so that requests take the data in the order
//   they were made; a transfer that would block waits in poll slices of
//   kStreamSliceMs, so that a cancel or a close ends it.
// Cancellation: every request records the file's cancel epoch when it
// starts. A request not yet started by a pool thread, or waiting on a FIFO,
// completes with the aborted code as soon as the epoch moves; kernel AIO
// requests get io_cancel; a transfer already running in pread or pwrite
// cannot be interrupted and completes with its own outcome when that call
// returns.
// Memory: the pool's threads, their stacks, its queue and the AIO control
// blocks belong to the port and are mapped pages; nothing is global.
#ifndef KNI_PLATFORM_LINUX_LINUX_FALLBACK_H_
#define KNI_PLATFORM_LINUX_LINUX_FALLBACK_H_

#include <atomic>
#include <cstdint>

#include "platform/os.h"

namespace kni::KNI_OS_BACKEND_NAMESPACE::fallback {

// How often a transfer waiting on a FIFO or socket looks for a cancel.
inline constexpr int kStreamSliceMs = 10;

// Whether a ring set-up error (a negative errno) means that io_uring is not
// available here, so that the fallback takes over instead of failing.
bool IsRefusal(int error);

// Port-less fallback state of one file. Thread-safety: Start and Finish
// belong to the thread that issues the file's I/O; Outstanding may be read on
// any thread.
struct FileIo {
  bool enabled;
  bool stream;
  // 1 while the file's single port-less request is in flight.
  std::atomic<uint32_t> outstanding;
  // The request in flight on a stream, resumed by FinishFileIo.
  void* buffer;
  uint32_t size;
  bool write;
};

// Enables the port-less fallback for the open descriptor `fd`.
void InitFileIo(FileIo* io, int fd);

// Starts (and, unless it would block on a stream, completes) one port-less
// request. Returns false with kErrorIoPending, as the ring path does; the
// outcome is in `overlapped` once it is no longer pending.
bool StartFileIo(FileIo* io, int fd, const std::atomic<uint64_t>* epoch,
                 bool write, void* buffer, uint32_t size,
                 Overlapped* overlapped);

// Brings a pending stream request's outcome into its Overlapped; with
// `wait`, blocks until it has one. Returns 0, or kIoIncompleteResult when it is
// still in flight (only without wait).
int FinishFileIo(FileIo* io, int fd, const std::atomic<uint64_t>* epoch,
                 Overlapped* overlapped, bool wait);

bool FileIoOutstanding(const FileIo* io);

// The fallback of one port with a file.
struct PortIo;

// Sets up the fallback for `port`, whose file is `fd` with cancel epoch
// `epoch`. Returns nullptr with errno set on failure. Owner thread only.
PortIo* CreatePortIo(Port* port, int fd, const std::atomic<uint64_t>* epoch);

// Starts one request; it completes through the port. Returns false with
// kErrorIoPending when accepted, false with another code when refused.
// Owner thread only.
bool StartPortIo(PortIo* io, bool write, void* buffer, uint32_t size,
                 Overlapped* overlapped);

// From any thread until StopPortIo: aborts what can be aborted. Returns 1
// when requests were outstanding, else 0.
int CancelPortIo(PortIo* io);

// From any thread until StopPortIo: whether requests are outstanding.
bool PortIoOutstanding(const PortIo* io);

// Whether the owner's dequeue collects the port's completions itself
// (kernel AIO) through WaitPortIo, instead of sleeping until a pool thread
// posts them.
bool CollectsInDequeue(const PortIo* io);

// Owner thread: waits up to wait_ns (0: not at all) for kernel AIO
// completions and posts those that came to the port's posted-packet queue.
void WaitPortIo(PortIo* io, int64_t wait_ns);

// Ends the port's threads; requests not yet started are dropped. The
// descriptor is not used afterwards. Owner thread only; idempotent.
void StopPortIo(PortIo* io);

// Stops the threads if they still run and frees everything.
void DestroyPortIo(PortIo* io);

// Defined in os_linux_io.cc: queues a packet with a completion code on the
// port's posted-packet queue, from any thread.
bool PostPacket(Port* port, uint32_t bytes, Overlapped* overlapped,
                uint32_t code);

}  // namespace kni::KNI_OS_BACKEND_NAMESPACE::fallback

#endif  // KNI_PLATFORM_LINUX_LINUX_FALLBACK_H_
