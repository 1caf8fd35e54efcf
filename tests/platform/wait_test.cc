// The bounded wait for a port-less I/O (WaitForOverlappedResult): it gives
// up with kWaitTimeout while the I/O cannot finish, reports the outcome once
// it has, and reports a cancelled I/O as aborted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "platform/os.h"
#include "support/stalled_target.h"

namespace kni {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kSize = 16;

class PlatformWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = os::OpenFile(target_.path().c_str(),
                         os::kGenericRead | os::kGenericWrite,
                         os::kFileShareRead | os::kFileShareWrite,
                         os::kOpenExisting, os::kFileFlagOverlapped);
    ASSERT_NE(file_, nullptr) << os::LastError();
    // A read of the stalled target waits until the test writes.
    const bool done = os::ReadFile(file_, buffer_, kSize, &overlapped_);
    ASSERT_FALSE(done);
    ASSERT_EQ(os::LastError(), os::kErrorIoPending);
  }

  void TearDown() override {
    if (file_ != nullptr) os::CloseFile(file_);
  }

  testing::StalledTarget target_;
  os::File* file_ = nullptr;
  os::Overlapped overlapped_ = {};
  unsigned char buffer_[kSize] = {};
};

TEST_F(PlatformWaitTest, GivesUpAfterItsTimeoutThenSeesTheOutcome) {
  uint32_t bytes = 99;
  const auto start = Clock::now();
  EXPECT_FALSE(os::WaitForOverlappedResult(file_, &overlapped_, &bytes, 50));
  EXPECT_EQ(os::LastError(), os::kWaitTimeout);
  EXPECT_EQ(bytes, 0u);
  EXPECT_GE(Clock::now() - start, 45ms);

  target_.Write(kSize);
  EXPECT_TRUE(os::WaitForOverlappedResult(file_, &overlapped_, &bytes, 5000))
      << os::LastError();
  EXPECT_EQ(bytes, kSize);
  EXPECT_EQ(buffer_[0], 'k');
  // Finished: asked again, it answers at once with the same outcome.
  EXPECT_TRUE(os::WaitForOverlappedResult(file_, &overlapped_, &bytes, 0));
  EXPECT_EQ(bytes, kSize);
}

TEST_F(PlatformWaitTest, ACancelledIoIsReportedAborted) {
  uint32_t bytes = 0;
  EXPECT_FALSE(os::WaitForOverlappedResult(file_, &overlapped_, &bytes, 20));
  EXPECT_EQ(os::LastError(), os::kWaitTimeout);
  os::CancelIoEx(file_);
  EXPECT_FALSE(os::WaitForOverlappedResult(file_, &overlapped_, &bytes, 5000));
  EXPECT_EQ(os::LastError(), os::kErrorOperationAborted);
  EXPECT_EQ(bytes, 0u);
}

}  // namespace
}  // namespace kni
