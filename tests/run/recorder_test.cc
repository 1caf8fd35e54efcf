/*
 * Checks the throughput recorder: account_bytes adds completed bytes to a running total and stores
 * a sample when the total reaches the next threshold, and record_final_window adds a last sample
 * for bytes not yet covered. Tests call Configure first, then feed byte counts with made-up
 * timestamps at 1000 counts per second. Samples that find the array full are counted as dropped.
 */
#include "run/recorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace kni {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&run_, 0, sizeof(run_));
    os::InitializeLock(&run_.window_lock);
    run_.qpc_frequency = 1000;
    run_.start_qpc = 500;
  }
  void TearDown() override { os::DeleteLock(&run_.window_lock); }

  // Sets the first threshold to one window and fills the array with marker values, so an entry
  // that was not written can be recognized. `samples_` must not be resized afterwards, as the run
  // holds a raw pointer into it.
  void Configure(uint64_t window, uint64_t capacity) {
    run_.config.throughput_window_bytes = window;
    run_.next_window_threshold = window;
    samples_.assign(capacity, korvane_native_throughput_window{~0ull, -1.0});
    run_.throughput_windows = samples_.data();
    run_.throughput_window_capacity = capacity;
  }

  RunState run_;
  std::vector<korvane_native_throughput_window> samples_;
};

TEST_F(RecorderTest, OffDoesNothing) {
  Configure(0, 4);
  // A window size of 0 turns recording off entirely: even the byte total stays at 0.
  account_bytes(&run_, 4096, 1000);
  record_final_window(&run_, 2000);
  EXPECT_EQ(run_.bytes_accounted, 0u);
  EXPECT_EQ(run_.window_count, 0u);
  EXPECT_EQ(run_.windows_dropped, 0u);
}

TEST_F(RecorderTest, SamplesAtEachWindowReachedOneBlockAtATime) {
  Configure(kMiB, 8);
  int64_t timestamp = 500;
  // 256 blocks of 4096 bytes make 1 MiB. With one count per block from 500 on, window k is reached
  // 256 * (k + 1) ms after the start.
  for (int block = 0; block < 3 * 256; ++block) {
    account_bytes(&run_, 4096, ++timestamp);
  }
  ASSERT_EQ(run_.window_count, 3u);
  for (uint64_t k = 0; k < 3; ++k) {
    EXPECT_EQ(samples_[k].bytes, (k + 1) * kMiB);
    // Taken at the completion that reached it, from the start time base.
    EXPECT_DOUBLE_EQ(samples_[k].seconds, (256.0 * (k + 1)) / 1000.0);
  }
  EXPECT_EQ(run_.next_window_threshold, 4 * kMiB);
}

TEST_F(RecorderTest, ABatchOverSeveralThresholdsYieldsOneSample) {
  Configure(kMiB, 8);
  account_bytes(&run_, kMiB / 2, 600);
  // The total jumps from 0.5 to 3.5 MiB, past the marks at 1, 2 and 3 MiB. The next threshold is
  // one window beyond the total, 4.5 MiB, rather than the next multiple.
  account_bytes(&run_, 3 * kMiB, 700);
  ASSERT_EQ(run_.window_count, 1u);
  EXPECT_EQ(samples_[0].bytes, 3 * kMiB + kMiB / 2);
  EXPECT_EQ(run_.next_window_threshold, 4 * kMiB + kMiB / 2);
}

TEST_F(RecorderTest, AFullArrayCountsDropsAndTheFinalWindowToo) {
  Configure(100, 2);
  // Totals run from 100 to 500: the first two samples fill the array and three are dropped.
  // `last_window_bytes` stays at 200, so the final window still has bytes to cover and becomes the
  // fourth drop.
  for (int i = 0; i < 5; ++i) account_bytes(&run_, 100, 600 + i);
  record_final_window(&run_, 700);
  EXPECT_EQ(run_.window_count, 2u);
  EXPECT_EQ(run_.windows_dropped, 4u);
  EXPECT_EQ(samples_[0].bytes, 100u);
  EXPECT_EQ(samples_[1].bytes, 200u);
  EXPECT_EQ(run_.last_window_bytes, 200u);
}

TEST_F(RecorderTest, TheFinalWindowCoversWhatCameAfterTheLastSample) {
  Configure(1000, 4);
  run_.first_submit_qpc = 1000;  // The time base once anything submitted.
  account_bytes(&run_, 1000, 2000);
  account_bytes(&run_, 1000, 3000);
  account_bytes(&run_, 500, 3500);
  // The last sample stands at 2000 bytes of 2500, so a final one is due, at (5000 - 1000) / 1000 =
  // 4.0 seconds.
  record_final_window(&run_, 5000);
  ASSERT_EQ(run_.window_count, 3u);
  EXPECT_EQ(samples_[2].bytes, 2500u);
  EXPECT_DOUBLE_EQ(samples_[2].seconds, 4.0);
  EXPECT_DOUBLE_EQ(samples_[0].seconds, 1.0);
  EXPECT_EQ(samples_[3].bytes, ~0ull);  // Beyond the samples: untouched.
}

TEST_F(RecorderTest, NoFinalWindowWhenTheLastSampleCoversEverything) {
  Configure(1000, 4);
  account_bytes(&run_, 1000, 2000);
  account_bytes(&run_, 1000, 3000);
  record_final_window(&run_, 5000);
  EXPECT_EQ(run_.window_count, 2u);
  EXPECT_EQ(run_.windows_dropped, 0u);
}

TEST_F(RecorderTest, NoFinalWindowWithoutBytes) {
  Configure(1000, 4);
  record_final_window(&run_, 5000);
  EXPECT_EQ(run_.window_count, 0u);
}

// Two workers crossing one threshold together write one sample.
TEST_F(RecorderTest, OneSampleWhenTwoThreadsReachAThresholdAtOnce) {
  for (int round = 0; round < 500; ++round) {
    // The lock must be deleted before SetUp clears the run for the next round.
    TearDown();
    SetUp();
    Configure(1000, 4);
    // Stops one byte short, so whichever thread comes first reaches 1000 and takes the sample. The
    // other brings the total to 1001, well below the new threshold of 2000.
    account_bytes(&run_, 999, 600);
    std::thread a([this] { account_bytes(&run_, 1, 700); });
    std::thread b([this] { account_bytes(&run_, 1, 700); });
    a.join();
    b.join();
    ASSERT_EQ(run_.window_count, 1u);
    EXPECT_EQ(run_.bytes_accounted, 1001u);
  }
}

}  // namespace
}  // namespace kni
