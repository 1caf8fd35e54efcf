#include "api/context.h"

#include "api/atomics.h"

namespace kni {
namespace {

constexpr uint32_t kDestroyWaitMs = 5000;

// Waits out a release that has cleared `running` but may still be
// signalling `idle_event`. The window is a handful of instructions.
void WaitForReleases(Context* context) {
  while (Atomic(context->releases_in_progress).load() != 0) {
    __builtin_ia32_pause();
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
  RequestCancel(context);  // Before any I/O is aborted, so loops see why.
  cancel_registered_io(context);
  return KORVANE_NATIVE_OK;
}

uint32_t DestroyContext(Context* context) {
  if (context == nullptr) return KORVANE_NATIVE_INVALID_ARGUMENT;
  if (Atomic(context->running).load() != 0) {
    RequestCancel(context);
    cancel_registered_io(context);
    if (os::WaitForEvent(context->idle_event, kDestroyWaitMs) !=
        os::WaitResult::kSignaled) {
      return KORVANE_NATIVE_BUSY;
    }
  }
  WaitForReleases(context);
  os::CloseEvent(context->idle_event);
  os::DeleteLock(&context->registry_lock);
  os::FreePages(context);
  return KORVANE_NATIVE_OK;
}

bool ClaimContext(Context* context) {
  uint32_t expected = 0;
  return Atomic(context->running).compare_exchange_strong(expected, 1);
}

void BeginRun(Context* context) {
  os::ResetEvent(context->idle_event);
  Atomic(context->cancel_requested).exchange(0);
}

void ReleaseContext(Context* context) {
  Atomic(context->releases_in_progress).fetch_add(1);
  Atomic(context->running).exchange(0);
  os::SetEvent(context->idle_event);
  // From here a destroy may free the context at once.
  Atomic(context->releases_in_progress).fetch_sub(1);
}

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
  // The count is read afresh on every step.
  for (uint32_t i = 0; i < context->handle_count; ++i) {
    if (context->handles[i] != nullptr) os::CancelIo(context->handles[i]);
  }
  os::LeaveLock(&context->registry_lock);
}

}  // namespace kni
