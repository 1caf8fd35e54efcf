/*
 * A compare-and-swap on the status word picks one winner; its code and text follow later, so they
 * are complete only once reporting threads are joined.
 */
#include "run/latch.h"

#include "api/atomics.h"
#include "run/message.h"

namespace kni {

void latch_error(RunState* run, uint32_t status, uint32_t os_code,
                 const char* message) {
  uint32_t expected = 0;
  if (!Atomic(run->error_status).compare_exchange_strong(expected, status)) {
    return;  // Another report came first.
  }
  Atomic(run->error_os_code).exchange(os_code);
  os::EnterLock(&run->error_lock);
  CopyMessage(run->error_message, message);
  os::LeaveLock(&run->error_lock);
}

}  // namespace kni
