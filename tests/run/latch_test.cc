/*
 * Checks that latch_error keeps the first error reported to a run, with status, code and message
 * from the same call, and ignores later ones. Messages are cut to 255 bytes plus a terminator.
 */
#include "run/latch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kni {
namespace {

class LatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the run before the lock is initialized; the other way round would wipe a live lock.
    std::memset(&run_, 0, sizeof(run_));
    os::InitializeLock(&run_.error_lock);
  }
  void TearDown() override { os::DeleteLock(&run_.error_lock); }
  RunState run_;
};

TEST_F(LatchTest, KeepsTheFirstReportWhole) {
  latch_error(&run_, 4, 2, "CreateFileW failed");
  latch_error(&run_, 5, 23, "Short or failed overlapped completion");
  EXPECT_EQ(run_.error_status, 4u);
  EXPECT_EQ(run_.error_os_code, 2u);
  EXPECT_STREQ(run_.error_message, "CreateFileW failed");
}

TEST_F(LatchTest, ANullMessageLatchesAnEmptyOne) {
  latch_error(&run_, 8, 7, nullptr);
  EXPECT_EQ(run_.error_status, 8u);
  EXPECT_EQ(run_.error_os_code, 7u);
  EXPECT_STREQ(run_.error_message, "");
}

TEST_F(LatchTest, CopiesAtMost255Bytes) {
  const std::string long_message(300, 'm');
  latch_error(&run_, 5, 0, long_message.c_str());
  EXPECT_EQ(std::string(run_.error_message), long_message.substr(0, 255));
  EXPECT_EQ(run_.error_message[255], '\0');
}

// Many threads report at once; the latch must hold one of them entire.
TEST_F(LatchTest, OneWinnerUnderContention) {
  for (int round = 0; round < 200; ++round) {
    // Destroys the old lock before SetUp clears its memory. The last round's lock is left to the
    // framework's own TearDown.
    TearDown();
    SetUp();
    std::vector<std::string> messages;
    for (uint32_t t = 0; t < 16; ++t) {
      // Differing lengths expose a mixed message; the longest, 9 + 150 = 159 characters, stays
      // below the cut.
      messages.push_back("report " + std::to_string(t) +
                         std::string(t * 10, 'x'));
    }
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 16; ++t) {
      threads.emplace_back([this, t, &messages] {
        latch_error(&run_, t + 1, 100 + t, messages[t].c_str());
      });
    }
    for (std::thread& thread : threads) thread.join();
    // If nothing was latched, 0 - 1 wraps to a huge value and the assertion stops before
    // `messages` is indexed.
    const uint32_t winner = run_.error_status - 1;
    ASSERT_LT(winner, 16u);
    EXPECT_EQ(run_.error_os_code, 100 + winner);
    EXPECT_EQ(std::string(run_.error_message), messages[winner]);
  }
}

}  // namespace
}  // namespace kni
