/*
 * Turns SIGINT, SIGTERM, SIGHUP and SIGQUIT into cancel requests. The signals stay blocked and one
 * watcher thread collects them synchronously, so the cancel code never runs inside a signal
 * handler.
 */
#include "signals.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace kni::cli {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

// How often the watcher looks at its stop flag and repeats a request.
constexpr long kPollNanoseconds = 50'000'000;

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The thread enters Watch at once, so the class must declare cancel_ and stop_ ahead of thread_.
SignalWatcher::SignalWatcher(CancelSwitch* cancel)
    : cancel_(cancel), thread_([this] { Watch(); }) {}

SignalWatcher::~SignalWatcher() {
  stop_.store(true);
  thread_.join();
}

void SignalWatcher::Watch() {
  const sigset_t set = TerminationSignals();
  const timespec poll{.tv_sec = 0, .tv_nsec = kPollNanoseconds};
  while (!stop_.load()) {
    if (sigtimedwait(&set, nullptr, &poll) > 0) {
      cancel_->Request();
    } else {
      cancel_->Reassert();
    }
  }
}

}  // namespace kni::cli
