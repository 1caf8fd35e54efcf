#include "api/context.h"

#include "api/atomics.h"

namespace kni {
namespace {

constexpr uint32_t kDestroyWaitMs = 5000;
// How often a destroy looks again at the cancels inside. A cancel holds the
// lock only for its walk of the registry, so one or two looks are the rule.
constexpr uint32_t kCancelPollMs = 1;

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

// A cancel's decrement is its last access, so once this reads 0 every cancel
// that was counted in is done with the context.
bool NoCancelInside(Context* context) {
  return Atomic(context->cancels_inside).load() == 0;
}

// Waits until no call is inside, at most until `deadline`. The lock is taken
// after the event has been seen, so the last call out has also left the
// lock, its last access, when this returns true.
bool WaitUntilNoCallInside(Context* context, uint64_t deadline) {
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

// Waits until no cancel is inside, at most until `deadline`, without the
// lock, which a cancel counted in may still be waiting for. It polls: a
// cancel's decrement is its last access, so it cannot also signal an event.
bool WaitUntilNoCancelInside(Context* context, uint64_t deadline) {
  os::ReachPoint(os::TestPoint::kCancelAwaited);
  for (;;) {
    if (os::TickCountMs() >= deadline) return false;
    if (NoCancelInside(context)) return true;
    os::SleepMs(kCancelPollMs);
  }
}

// Destroy's answer when the calls or cancels inside outlast the deadline:
// the context stays valid, a run inside keeps its cancellation, and the next
// run no longer starts cancelled.
uint32_t GiveUpDestroy(Context* context) {
  os::EnterLock(&context->registry_lock);
  context->closing = 0;
  os::LeaveLock(&context->registry_lock);
  return KORVANE_NATIVE_BUSY;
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
  // Counted in as its first access to the context and out as its last, so
  // that a destroy racing the end of the run this cancels frees nothing
  // while it is inside.
  Atomic(context->cancels_inside).fetch_add(1);
  os::ReachPoint(os::TestPoint::kCancelEntered);
  os::EnterLock(&context->registry_lock);
  CancelLocked(context);
  os::LeaveLock(&context->registry_lock);
  // The last access: from here a destroy may free the context.
  Atomic(context->cancels_inside).fetch_sub(1);
  return KORVANE_NATIVE_OK;
}

uint32_t DestroyContext(Context* context) {
  if (context == nullptr) return KORVANE_NATIVE_INVALID_ARGUMENT;
  const uint64_t deadline = os::TickCountMs() + kDestroyWaitMs;
  // Calls first, then cancels: a cancel that came in while a call was inside
  // is counted by the time the last call is out. A call that comes in while
  // destroy waits for the cancels is cancelled and waited for in its turn,
  // all within the one deadline.
  for (;;) {
    os::EnterLock(&context->registry_lock);
    const bool busy = context->calls_inside != 0;
    if (busy) {
      context->closing = 1;
      CancelLocked(context);
    }
    os::LeaveLock(&context->registry_lock);
    if (busy) {
      os::ReachPoint(os::TestPoint::kDestroyWaiting);
      if (!WaitUntilNoCallInside(context, deadline)) {
        return GiveUpDestroy(context);
      }
    }
    if (NoCancelInside(context)) break;
    if (!WaitUntilNoCancelInside(context, deadline)) {
      return GiveUpDestroy(context);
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
