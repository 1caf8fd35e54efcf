// The host's handle on the engine: one run at a time, the cancellation
// request its workers watch, and the registry of their open file handles.
#ifndef KNI_API_CONTEXT_H_
#define KNI_API_CONTEXT_H_

#include <cstdint>

#include "korvane_native_io.h"
#include "platform/os.h"

// Thread-safety: `running`, `cancel_requested` and `cancels_inside` change
// only atomically; the registry, `calls_inside`, `closing` and the state of
// `idle_event` only under `registry_lock`; the rest is fixed after creation.
struct korvane_native_context {
  uint32_t running;           // 1 while a run owns the context.
  uint32_t cancel_requested;  // Set by cancel and on failures; cleared per run.
  kni::os::Event* idle_event;  // Manual reset; set exactly while no call is in.
  kni::os::Lock registry_lock;
  kni::os::File* handles[KORVANE_NATIVE_MAX_WORKERS];
  uint32_t handle_count;
  // Run calls between their first and their last access to the context.
  // Destroy frees nothing while it is above 0.
  uint32_t calls_inside;
  // 1 while a destroy waits for the calls inside; a run claiming the context
  // meanwhile starts cancelled.
  uint32_t closing;
  // Cancel calls between their first and their last access to the context,
  // counted without the lock, which such a call may still be waiting for.
  // Destroy frees nothing while it is above 0.
  uint32_t cancels_inside;
};

namespace kni {

using Context = korvane_native_context;

Context* CreateContext();
uint32_t CancelContext(Context* context);
uint32_t DestroyContext(Context* context);

// Counts a run call in; its first access to the context.
void EnterCall(Context* context);
// Counts a run call out; its last access to the context.
void LeaveCall(Context* context);

// Takes the context for one run: false when another run holds it. A claim
// also starts the run's cancellation afresh: a request made before it is
// cleared, one made after it stays, and a waiting destroy's stays too. The
// caller must be counted in.
bool ClaimContext(Context* context);
// Gives the claim back. The call stays counted in until LeaveCall.
void ReleaseContext(Context* context);

// Sets the cancellation request; returns nothing, waits for nothing.
void RequestCancel(Context* context);
bool CancelRequested(Context* context);

// snake_case marks an operation several steps of a run share, not a helper.
void register_handle(Context* context, os::File* file);
void unregister_handle(Context* context, os::File* file);
void cancel_registered_io(Context* context);

}  // namespace kni

#endif  // KNI_API_CONTEXT_H_
