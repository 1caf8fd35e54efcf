// Runs test code on a thread of the platform layer (os::CreateThread), so that
// tests exercise the layer's threads rather than the standard library's.
#ifndef KNI_TESTS_SUPPORT_OS_THREAD_H_
#define KNI_TESTS_SUPPORT_OS_THREAD_H_

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/os.h"

namespace kni::testing {

// Starts `body` at once and joins it at the latest on destruction.
// Thread-safety: Join is for the creating thread only.
class OsThread {
 public:
  explicit OsThread(std::function<void()> body) : body_(std::move(body)) {
    thread_ = os::CreateThread(&OsThread::Start, this);
    EXPECT_NE(thread_, nullptr) << "CreateThread failed: " << os::LastError();
  }
  ~OsThread() { Join(); }
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;

  void Join() {
    if (thread_ == nullptr) return;
    EXPECT_TRUE(os::JoinThread(thread_)) << os::LastError();
    os::CloseThread(thread_);
    thread_ = nullptr;
  }

 private:
  static uint32_t Start(void* self) {
    static_cast<OsThread*>(self)->body_();
    return 0;
  }

  std::function<void()> body_;
  os::Thread* thread_ = nullptr;
};

}  // namespace kni::testing

#endif  // KNI_TESTS_SUPPORT_OS_THREAD_H_
