// Ctrl-C, Ctrl-Break and the console's closing as cancellation. The system
// calls the console handler on a thread of its own, from which the library
// may be called; the watcher's own thread repeats a request for as long as
// runs go on, as on Linux.
#include "signals.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kni::cli {
namespace {

// How often the watcher repeats a request.
constexpr auto kPoll = std::chrono::milliseconds(50);
// How long a console that is closing waits for the program to finish: the
// system ends the process once the handler returns, or a few seconds after
// the event in any case.
constexpr auto kCloseWait = std::chrono::seconds(10);

// What the console handler reaches: the watcher's cancel switch while one
// exists, a request that came before it, and whether the program is done.
// Guarded by its mutex; the handler is process-wide, so this is too.
struct ConsoleEvents {
  std::mutex mutex;
  std::condition_variable changed;
  CancelSwitch* cancel = nullptr;
  bool pending = false;
  bool finished = false;
};

ConsoleEvents& Events() {
  static ConsoleEvents events;
  return events;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  ConsoleEvents& events = Events();
  std::unique_lock lock(events.mutex);
  events.pending = true;
  if (events.cancel != nullptr) events.cancel->Request();
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    default:
      // Closing, logoff, shutdown: the process ends when this returns, so
      // hold it until the run has stopped, the output is written and the
      // scratch file is gone.
      events.changed.wait_for(lock, kCloseWait,
                              [&events] { return events.finished; });
      return TRUE;
  }
}

}  // namespace

void BlockTerminationSignals() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

SignalWatcher::SignalWatcher(CancelSwitch* cancel)
    : cancel_(cancel), thread_([this] { Watch(); }) {
  ConsoleEvents& events = Events();
  std::lock_guard lock(events.mutex);
  events.cancel = cancel_;
  if (events.pending) cancel_->Request();
}

SignalWatcher::~SignalWatcher() {
  {
    ConsoleEvents& events = Events();
    std::lock_guard lock(events.mutex);
    events.cancel = nullptr;
    events.finished = true;
  }
  Events().changed.notify_all();
  stop_.store(true);
  thread_.join();
}

void SignalWatcher::Watch() {
  while (!stop_.load()) {
    cancel_->Reassert();
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace kni::cli
