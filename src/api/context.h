// The host's handle on the engine: one run at a time, the cancellation
// request its workers watch, and the registry of their open file handles.
#ifndef KNI_API_CONTEXT_H_
#define KNI_API_CONTEXT_H_

#include <cstdint>

#include "korvane_native_io.h"
#include "platform/os.h"

// Thread-safety: `running` and `cancel_requested` change only atomically;
// the registry only under `registry_lock`; the rest is fixed after creation.
struct korvane_native_context {
  uint32_t running;           // 1 while a run owns the context.
  uint32_t cancel_requested;  // Set by cancel and on failures; cleared per run.
  kni::os::Event* idle_event;  // Manual reset; set whenever no run owns it.
  kni::os::Lock registry_lock;
  kni::os::File* handles[KORVANE_NATIVE_MAX_WORKERS];
  uint32_t handle_count;
  // Releases that have cleared `running` but not yet finished signalling
  // `idle_event`; destroy waits for it to drop to 0 before freeing anything.
  uint32_t releases_in_progress;
};

namespace kni {

using Context = korvane_native_context;

Context* CreateContext();
uint32_t CancelContext(Context* context);
uint32_t DestroyContext(Context* context);

// Takes the context for one run: false when another run holds it.
bool ClaimContext(Context* context);
// Marks the start of a claimed run: resets `idle_event`, clears the
// cancellation request.
void BeginRun(Context* context);
// Gives the context back; the run's last access to it.
void ReleaseContext(Context* context);

// Sets the cancellation request; returns nothing, waits for nothing.
void RequestCancel(Context* context);
bool CancelRequested(Context* context);

void register_handle(Context* context, os::File* file);
void unregister_handle(Context* context, os::File* file);
void cancel_registered_io(Context* context);

}  // namespace kni

#endif  // KNI_API_CONTEXT_H_
