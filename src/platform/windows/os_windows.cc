// The Windows backend: each service is one KERNEL32 call, passed through with
// the arguments the engine was designed around. Handles travel as the opaque
// pointer types of os.h; the OVERLAPPED and OVERLAPPED_ENTRY records are the
// engine's own, reinterpreted in place.
//
// Inside the namespace the os.h names shadow the Win32 functions of the same
// name, so every Win32 call is written with a leading ::.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "platform/os.h"

namespace kni::KNI_OS_BACKEND_NAMESPACE {
namespace {

static_assert(sizeof(void*) == 8, "the Windows backend targets x64 only");

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(Lock::opaque));
static_assert(alignof(CRITICAL_SECTION) <= alignof(Lock));

static_assert(sizeof(Overlapped) == sizeof(OVERLAPPED));
static_assert(offsetof(Overlapped, internal) == offsetof(OVERLAPPED, Internal));
static_assert(offsetof(Overlapped, internal_high) ==
              offsetof(OVERLAPPED, InternalHigh));
static_assert(offsetof(Overlapped, offset) == offsetof(OVERLAPPED, Offset));
static_assert(offsetof(Overlapped, offset_high) ==
              offsetof(OVERLAPPED, OffsetHigh));
static_assert(offsetof(Overlapped, event) == offsetof(OVERLAPPED, hEvent));

static_assert(sizeof(CompletionEntry) == sizeof(OVERLAPPED_ENTRY));
static_assert(offsetof(CompletionEntry, completion_key) ==
              offsetof(OVERLAPPED_ENTRY, lpCompletionKey));
static_assert(offsetof(CompletionEntry, overlapped) ==
              offsetof(OVERLAPPED_ENTRY, lpOverlapped));
static_assert(offsetof(CompletionEntry, internal) ==
              offsetof(OVERLAPPED_ENTRY, Internal));
static_assert(offsetof(CompletionEntry, bytes_transferred) ==
              offsetof(OVERLAPPED_ENTRY, dwNumberOfBytesTransferred));

// The codes the engine compares are the Win32 ones.
static_assert(kErrorIoPending == ERROR_IO_PENDING);
static_assert(kErrorOperationAborted == ERROR_OPERATION_ABORTED);
static_assert(kWaitTimeout == WAIT_TIMEOUT);
static_assert(kInfinite == INFINITE);

// The OpenFile words carry the Win32 numbers unchanged.
static_assert(kGenericRead == GENERIC_READ);
static_assert(kGenericWrite == GENERIC_WRITE);
static_assert(kFileShareRead == FILE_SHARE_READ);
static_assert(kFileShareWrite == FILE_SHARE_WRITE);
static_assert(kOpenExisting == OPEN_EXISTING);
static_assert(kFileAttributeNormal == FILE_ATTRIBUTE_NORMAL);
static_assert(kFileFlagWriteThrough == FILE_FLAG_WRITE_THROUGH);
static_assert(kFileFlagOverlapped == FILE_FLAG_OVERLAPPED);
static_assert(kFileFlagNoBuffering == FILE_FLAG_NO_BUFFERING);
static_assert(kFileFlagRandomAccess == FILE_FLAG_RANDOM_ACCESS);
static_assert(kFileFlagSequentialScan == FILE_FLAG_SEQUENTIAL_SCAN);

// A CreateThread start routine and a ThreadRoutine share one calling
// convention on x64, and DWORD and uint32_t are the same 32-bit unsigned
// integer, so the routine is passed to the kernel as it is.
static_assert(sizeof(DWORD) == sizeof(uint32_t));

HANDLE AsHandle(void* object) { return object; }

template <typename Object>
Object* FromHandle(HANDLE handle) {
  return static_cast<Object*>(handle);
}

CRITICAL_SECTION* AsCriticalSection(Lock* lock) {
  return reinterpret_cast<CRITICAL_SECTION*>(lock->opaque);
}

OVERLAPPED* AsOverlapped(Overlapped* overlapped) {
  return reinterpret_cast<OVERLAPPED*>(overlapped);
}

// Every offset is an absolute position. From 2^63 up the kernel sees a
// negative one, and two of those mean "the end of the file" and "the file
// pointer": refused like any other offset it cannot take.
bool OffsetIsAbsolute(const Overlapped* overlapped) {
  if (overlapped != nullptr && overlapped->offset_high >= 0x80000000u) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

void* AllocatePages(uint64_t size) {
  return ::VirtualAlloc(nullptr, static_cast<SIZE_T>(size),
                        MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreePages(void* pages) { ::VirtualFree(pages, 0, MEM_RELEASE); }

void InitializeLock(Lock* lock) {
  ::InitializeCriticalSection(AsCriticalSection(lock));
}

void DeleteLock(Lock* lock) {
  ::DeleteCriticalSection(AsCriticalSection(lock));
}

void EnterLock(Lock* lock) { ::EnterCriticalSection(AsCriticalSection(lock)); }

void LeaveLock(Lock* lock) { ::LeaveCriticalSection(AsCriticalSection(lock)); }

Event* CreateManualEvent(bool initially_set) {
  return FromHandle<Event>(
      ::CreateEventW(nullptr, TRUE, initially_set ? TRUE : FALSE, nullptr));
}

bool SetEvent(Event* event) { return ::SetEvent(AsHandle(event)) != FALSE; }

bool ResetEvent(Event* event) { return ::ResetEvent(AsHandle(event)) != FALSE; }

WaitResult WaitForEvent(Event* event, uint32_t timeout_ms) {
  switch (::WaitForSingleObject(AsHandle(event), timeout_ms)) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignaled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimedOut;
    default:
      return WaitResult::kFailed;
  }
}

void CloseEvent(Event* event) { ::CloseHandle(AsHandle(event)); }

Thread* CreateThread(ThreadRoutine routine, void* argument) {
  return FromHandle<Thread>(
      ::CreateThread(nullptr, 0,
                     reinterpret_cast<LPTHREAD_START_ROUTINE>(
                         reinterpret_cast<void (*)()>(routine)),
                     argument, 0, nullptr));
}

bool JoinThread(Thread* thread) {
  return ::WaitForSingleObject(AsHandle(thread), INFINITE) == WAIT_OBJECT_0;
}

void CloseThread(Thread* thread) { ::CloseHandle(AsHandle(thread)); }

int64_t QueryCounter() {
  LARGE_INTEGER counter;
  ::QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

int64_t QueryCounterFrequency() {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

uint64_t TickCountMs() { return ::GetTickCount64(); }

void SleepMs(uint32_t ms) { ::Sleep(ms); }

uint32_t LastError() { return ::GetLastError(); }

void SetLastError(uint32_t code) { ::SetLastError(code); }

File* OpenFile(const PathChar* path, uint32_t desired_access,
               uint32_t share_mode, uint32_t creation_disposition,
               uint32_t flags_and_attributes) {
  HANDLE file =
      ::CreateFileW(path, desired_access, share_mode, nullptr,
                    creation_disposition, flags_and_attributes, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : FromHandle<File>(file);
}

bool GetFileSize(File* file, int64_t* size) {
  LARGE_INTEGER file_size;
  if (::GetFileSizeEx(AsHandle(file), &file_size) == FALSE) return false;
  *size = file_size.QuadPart;
  return true;
}

bool ReadFile(File* file, void* buffer, uint32_t size, Overlapped* overlapped) {
  if (!OffsetIsAbsolute(overlapped)) return false;
  return ::ReadFile(AsHandle(file), buffer, size, nullptr,
                    AsOverlapped(overlapped)) != FALSE;
}

bool WriteFile(File* file, const void* buffer, uint32_t size,
               Overlapped* overlapped) {
  if (!OffsetIsAbsolute(overlapped)) return false;
  return ::WriteFile(AsHandle(file), buffer, size, nullptr,
                     AsOverlapped(overlapped)) != FALSE;
}

bool GetOverlappedResult(File* file, Overlapped* overlapped, uint32_t* bytes,
                         bool wait) {
  DWORD transferred = 0;
  const BOOL done =
      ::GetOverlappedResult(AsHandle(file), AsOverlapped(overlapped),
                            &transferred, wait ? TRUE : FALSE);
  *bytes = transferred;
  return done != FALSE;
}

bool WaitForOverlappedResult(File* file, Overlapped* overlapped,
                             uint32_t* bytes, uint32_t timeout_ms) {
  DWORD transferred = 0;
  const BOOL done =
      ::GetOverlappedResultEx(AsHandle(file), AsOverlapped(overlapped),
                              &transferred, timeout_ms, FALSE);
  *bytes = transferred;
  return done != FALSE;
}

bool CancelIoEx(File* file) {
  return ::CancelIoEx(AsHandle(file), nullptr) != FALSE;
}

void CloseFile(File* file) { ::CloseHandle(AsHandle(file)); }

// Overlapped transfers on Windows take the buffer as it is; there is nothing
// to prepare.
void UseBuffers(File*, void*, uint64_t) {}

Port* CreatePort(File* file) {
  HANDLE target = file == nullptr ? INVALID_HANDLE_VALUE : AsHandle(file);
  return FromHandle<Port>(::CreateIoCompletionPort(target, nullptr, 0, 0));
}

bool PostCompletion(Port* port, uint32_t bytes, Overlapped* overlapped) {
  return ::PostQueuedCompletionStatus(AsHandle(port), bytes, 0,
                                      AsOverlapped(overlapped)) != FALSE;
}

bool DequeueCompletions(Port* port, CompletionEntry* entries, uint32_t count,
                        uint32_t* removed, uint32_t timeout_ms) {
  ULONG taken = 0;
  const BOOL done = ::GetQueuedCompletionStatusEx(
      AsHandle(port), reinterpret_cast<OVERLAPPED_ENTRY*>(entries), count,
      &taken, timeout_ms, FALSE);
  *removed = done != FALSE ? taken : 0;
  return done != FALSE;
}

void ClosePort(Port* port) { ::CloseHandle(AsHandle(port)); }

}  // namespace kni::KNI_OS_BACKEND_NAMESPACE
