// Holding a thread of the engine at a test point (os::ReachPoint), so that a
// test can act from another thread exactly inside a race window.
#ifndef KNI_TESTS_SUPPORT_POINT_GATE_H_
#define KNI_TESTS_SUPPORT_POINT_GATE_H_

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/fault/fault_seam.h"
#include "platform/os.h"

namespace kni::testing {

// Installs the seam's point hook for its lifetime. It counts every point any
// thread reaches and holds the first thread to reach the held point until
// Release; later arrivals pass. A bound on every wait makes a thread that
// never arrives fail the test instead of hanging it.
// Thread-safety: every member may be called from any thread.
class PointGate {
 public:
  static constexpr auto kBound = std::chrono::seconds(10);

  explicit PointGate(os::TestPoint held) : held_(held) {
    fault::SetPointHook(&PointGate::Hook, this);
  }
  ~PointGate() {
    Release();
    fault::SetPointHook(nullptr, nullptr);
  }
  PointGate(const PointGate&) = delete;
  PointGate& operator=(const PointGate&) = delete;

  // True once a thread is held at the held point, false after the bound.
  bool WaitHeld() { return WaitReached(held_); }

  // True once any thread has reached `point`, false after the bound.
  bool WaitReached(os::TestPoint point) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return Count(point) > 0; });
  }

  int Reached(os::TestPoint point) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Count(point);
  }

  // Lets the held thread go on; later arrivals are not held.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static void Hook(os::TestPoint point, void* arg) {
    static_cast<PointGate*>(arg)->Arrive(point);
  }

  void Arrive(os::TestPoint point) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool hold = point == held_ && Count(point) == 0;
    counts_[static_cast<size_t>(point)] += 1;
    changed_.notify_all();
    if (hold && !changed_.wait_for(lock, kBound, [&] { return released_; })) {
      ADD_FAILURE() << "a thread was held at a test point for too long";
    }
  }

  int Count(os::TestPoint point) const {
    return counts_[static_cast<size_t>(point)];
  }

  const os::TestPoint held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<int, static_cast<size_t>(os::TestPoint::kCount)> counts_{};
  bool released_ = false;
};

}  // namespace kni::testing

#endif  // KNI_TESTS_SUPPORT_POINT_GATE_H_
