#include "api/context.h"

#include "api/atomics.h"

namespace kni {
namespace {

constexpr uint32_t kDestroyWaitMs = 5000;

// The walk of cancel_registered_io; the caller holds `registry_lock`.
void CancelRegisteredLocked(Context* context) {
  // The count is read afresh on every step.
  for (uint32_t i = 0; i < context->handle_count; ++i) {
    if (context->handles[i] != nullptr) os::CancelIoEx(context->handles[i]);
  }
}

// Sets the request and aborts the registered I/O in one step under the lock,
// so that a claim sees either none of it or all of it.
void CancelLocked(Context* context) {
  RequestCancel(context);  // Before any I/O is aborted, so loops see why.
  CancelRegisteredLocked(context);
}

bool NoCallInside(Context* context) {
  os::EnterLock(&context->registry_lock);
  const bool idle = context->calls_inside == 0;
  os::LeaveLock(&context->registry_lock);
  return idle;
}

// Waits until no call is inside, at most kDestroyWaitMs in all. The lock
// is taken after the event has been seen, so the last call out has also
// left the lock, its last access, when this returns true.
bool WaitUntilNoCallInside(Context* context) {
  const uint64_t deadline = os::TickCountMs() + kDestroyWaitMs;
  for (;;) {
    const uint64_t now = os::TickCountMs();
    if (now >= deadline) return false;
    const auto remaining = static_cast<uint32_t>(deadline - now);
    if (os::WaitForEvent(context->idle_event, remaining) !=
        os::WaitResult::kSignaled) {
      return false;
    }
    // A call that came in after the event was set keeps the wait going.
    if (NoCallInside(context)) return true;
  }
}

}  // namespace

Context* CreateContext() {
  auto* context = static_cast<Context*>(os::AllocatePages(sizeof(Context)));
  if (context == nullptr) return nullptr;
  // The pages come back zeroed: idle, no request, an empty registry.
  os::InitializeLock(&context->registry_lock);
  context->idle_event = os::CreateManualEvent(/*initially_set=*/true);
  if (context->idle_event == nullptr) {
    os::DeleteLock(&context->registry_lock);
    os::FreePages(context);
    return nullptr;
  }
  return context;
}

void RequestCancel(Context* context) {
  Atomic(context->cancel_requested).exchange(1);
}

bool CancelRequested(Context* context) {
  return Atomic(context->cancel_requested).load() != 0;
}

uint32_t CancelContext(Context* context) {
  if (context == nullptr) return KORVANE_NATIVE_INVALID_ARGUMENT;
  os::EnterLock(&context->registry_lock);
  CancelLocked(context);
  os::LeaveLock(&context->registry_lock);
  return KORVANE_NATIVE_OK;
}

uint32_t DestroyContext(Context* context) {
  if (context == nullptr) return KORVANE_NATIVE_INVALID_ARGUMENT;
  os::EnterLock(&context->registry_lock);
  const bool busy = context->calls_inside != 0;
  if (busy) {
    context->closing = 1;
    CancelLocked(context);
  }
  os::LeaveLock(&context->registry_lock);
  if (busy) {
    os::ReachPoint(os::TestPoint::kDestroyWaiting);
    if (!WaitUntilNoCallInside(context)) {
      // The context stays valid; the run keeps its cancellation.
      os::EnterLock(&context->registry_lock);
      context->closing = 0;
      os::LeaveLock(&context->registry_lock);
      return KORVANE_NATIVE_BUSY;
    }
  }
  os::CloseEvent(context->idle_event);
  os::DeleteLock(&context->registry_lock);
  os::FreePages(context);
  return KORVANE_NATIVE_OK;
}

void EnterCall(Context* context) {
  os::EnterLock(&context->registry_lock);
  if (context->calls_inside++ == 0) os::ResetEvent(context->idle_event);
  os::LeaveLock(&context->registry_lock);
}

void LeaveCall(Context* context) {
  os::EnterLock(&context->registry_lock);
  if (--context->calls_inside == 0) os::SetEvent(context->idle_event);
  // From here a destroy may free the context.
  os::LeaveLock(&context->registry_lock);
}

bool ClaimContext(Context* context) {
  os::EnterLock(&context->registry_lock);
  uint32_t expected = 0;
  const bool claimed =
      Atomic(context->running).compare_exchange_strong(expected, 1);
  if (claimed) Atomic(context->cancel_requested).exchange(context->closing);
  os::LeaveLock(&context->registry_lock);
  return claimed;
}

void ReleaseContext(Context* context) { Atomic(context->running).exchange(0); }

void register_handle(Context* context, os::File* file) {
  os::EnterLock(&context->registry_lock);
  // A full registry leaves the handle unregistered; with one handle per
  // worker and at most 64 workers it never fills.
  if (context->handle_count < KORVANE_NATIVE_MAX_WORKERS) {
    context->handles[context->handle_count] = file;
    context->handle_count += 1;
  }
  os::LeaveLock(&context->registry_lock);
}

void unregister_handle(Context* context, os::File* file) {
  os::EnterLock(&context->registry_lock);
  for (uint32_t i = 0; i < context->handle_count; ++i) {
    if (context->handles[i] == file) {
      context->handles[i] = context->handles[context->handle_count - 1];
      context->handle_count -= 1;
      break;
    }
  }
  os::LeaveLock(&context->registry_lock);
}

void cancel_registered_io(Context* context) {
  os::EnterLock(&context->registry_lock);
  CancelRegisteredLocked(context);
  os::LeaveLock(&context->registry_lock);
}

}  // namespace kni
