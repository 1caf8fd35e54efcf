// Ctrl-C, SIGTERM, a closed terminal (SIGHUP) and SIGQUIT as cancellation:
// the signals are blocked in every thread and taken by one watcher thread
// with sigtimedwait, which calls the library from ordinary thread context,
// never from a signal handler. The implementation is the platform's
// (cli/platform/linux/signals.cc).
#ifndef KORVANE_CLI_SIGNALS_H_
#define KORVANE_CLI_SIGNALS_H_

#include <atomic>
#include <thread>

#include "engine.h"

namespace kni::cli {

// Blocks those signals in the calling thread and so in every thread it
// starts afterwards, the library's workers included. Call it first in main,
// before any thread exists.
void BlockTerminationSignals();

// Turns each of them into a cancel request, and repeats a request
// for as long as runs go on. Thread-safe.
class SignalWatcher {
 public:
  explicit SignalWatcher(CancelSwitch* cancel);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Watch();

  CancelSwitch* cancel_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kni::cli

#endif  // KORVANE_CLI_SIGNALS_H_
