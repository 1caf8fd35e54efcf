/*
 * Checks how AggregateRun folds worker results, timestamps, window counts and the latched error
 * into one result record. The fixture starts each test from a zeroed RunState with a single idle
 * worker; the test fills in the figures it needs, passes an end timestamp and reads `result_`.
 * Counts are summed over the workers, latency is weighted by sample count, and a latched error
 * takes precedence over any worker's status.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "run/run.h"
#include "support/engine_support.h"

namespace kni {
namespace {

// Aggregation over synthetic worker results and timestamps.
class AggregationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first, as it would wipe the pointers and settings stored below.
    std::memset(&run_, 0, sizeof(run_));
    run_.context = context_.get();
    // At 1000 counts per second a timestamp difference reads as milliseconds: 1000 to 3000 is 2.0
    // seconds.
    run_.qpc_frequency = 1000;
    run_.start_qpc = 1000;
    run_.config.queue_depth = 32;
    Workers(1);
    result_ = testing::FreshResult();
  }

  // Replaces all worker records with zeroed ones and points the run at the new storage. Call it
  // before filling in figures, because earlier ones are discarded.
  void Workers(uint32_t count) {
    workers_.assign(count, korvane_native_worker_result{});
    run_.worker_results = workers_.data();
    run_.worker_count = count;
  }

  // Writes the latch fields directly, without latch_error and its lock, which this fixture does
  // not initialize. The message must fit the buffer, since strcpy does not check.
  void Latch(uint32_t status, uint32_t code, const char* message) {
    run_.error_status = status;
    run_.error_os_code = code;
    std::strcpy(run_.error_message, message);
  }

  testing::ContextHolder context_;
  RunState run_;
  std::vector<korvane_native_worker_result> workers_;
  korvane_native_result result_;
};

TEST_F(AggregationTest, RatesOverTheMeasuredInterval) {
  Workers(2);
  // The first submission, not `start_qpc`, opens the interval: (4000 - 2000) / 1000 = 2.0 seconds.
  run_.first_submit_qpc = 2000;
  workers_[0].operations_completed = 400;
  workers_[0].bytes_transferred = 1638400;
  workers_[0].operations_submitted = 400;
  workers_[1].operations_completed = 1;
  workers_[1].bytes_transferred = 4096;
  workers_[1].operations_submitted = 3;
  AggregateRun(&run_, 4000, &result_);
  EXPECT_EQ(result_.status, 0u);
  EXPECT_STREQ(result_.message, "");
  EXPECT_EQ(result_.worker_count, 2u);
  EXPECT_EQ(result_.queue_depth, 32u);
  EXPECT_DOUBLE_EQ(result_.elapsed_seconds, 2.0);
  EXPECT_EQ(result_.operations_completed, 401u);
  EXPECT_EQ(result_.operations_submitted, 403u);
  EXPECT_EQ(result_.bytes_transferred, 1642496u);
  // 401 operations / 2 s = 200.5. Megabytes are decimal: 1,642,496 bytes / 2 s / 1,000,000 =
  // 0.821248.
  EXPECT_DOUBLE_EQ(result_.iops, 200.5);
  EXPECT_DOUBLE_EQ(result_.megabytes_per_second, 0.821248);
}

TEST_F(AggregationTest, WithoutSubmissionsTimeCountsFromTheStart) {
  // `first_submit_qpc` is still 0, which stands for no submission, so the interval runs from 1000
  // to 3000.
  AggregateRun(&run_, 3000, &result_);
  EXPECT_DOUBLE_EQ(result_.elapsed_seconds, 2.0);
  EXPECT_EQ(result_.iops, 0.0);
}

TEST_F(AggregationTest, AZeroIntervalDoesNotDivideByZero) {
  workers_[0].operations_completed = 5;
  workers_[0].bytes_transferred = 5000000;
  // The end equals the start. Elapsed time is reported as 0, while the expected rates correspond
  // to a divisor of 1e-12 seconds: 5 / 1e-12 = 5e12.
  AggregateRun(&run_, 1000, &result_);
  EXPECT_EQ(result_.elapsed_seconds, 0.0);
  EXPECT_DOUBLE_EQ(result_.iops, 5e12);
  EXPECT_DOUBLE_EQ(result_.megabytes_per_second, 5e12);
}

TEST_F(AggregationTest, LatencyMergesOverWorkersThatMeasured) {
  Workers(3);
  workers_[0].latency_samples_stored = 50;
  workers_[0].latency_samples_overflowed = 10;
  workers_[0].latency_min_us = 10;
  workers_[0].latency_mean_us = 20;
  workers_[0].latency_max_us = 90;
  workers_[1].latency_samples_stored = 30;
  workers_[1].latency_min_us = 5;
  workers_[1].latency_mean_us = 40;
  workers_[1].latency_max_us = 70;
  // Measured nothing: takes no part even with odd figures.
  workers_[2].latency_min_us = 1;
  workers_[2].latency_max_us = 1000;
  AggregateRun(&run_, 2000, &result_);
  EXPECT_EQ(result_.latency_samples_stored, 80u);
  EXPECT_EQ(result_.latency_samples_overflowed, 10u);
  EXPECT_DOUBLE_EQ(result_.latency_min_us, 5.0);
  // Overflowed samples count towards the weight: worker 0 has 50 + 10 = 60 and worker 1 has 30, so
  // the mean is (60 * 20 + 30 * 40) / 90, about 26.67.
  EXPECT_DOUBLE_EQ(result_.latency_mean_us, 2400.0 / 90.0);
  EXPECT_DOUBLE_EQ(result_.latency_max_us, 90.0);
}

// Without samples the mean would be 0 / 0; all three figures are expected to be plain zeros
// instead.
TEST_F(AggregationTest, NoLatencyFiguresWhenNothingWasMeasured) {
  AggregateRun(&run_, 2000, &result_);
  EXPECT_EQ(result_.latency_min_us, 0.0);
  EXPECT_EQ(result_.latency_mean_us, 0.0);
  EXPECT_EQ(result_.latency_max_us, 0.0);
}

TEST_F(AggregationTest, TheLatchDecidesFirst) {
  Workers(3);
  Latch(4, 2, "CreateFileW failed");
  workers_[2].status = 5;
  workers_[2].os_error = 23;
  AggregateRun(&run_, 2000, &result_);
  EXPECT_EQ(result_.status, 4u);
  EXPECT_EQ(result_.os_error, 2u);
  EXPECT_STREQ(result_.message, "CreateFileW failed");
}

TEST_F(AggregationTest, ThenTheLowestNumberedWorkerWithAStatus) {
  Workers(3);
  // Worker 0 has no status and is passed over; worker 1 then wins over worker 2, although 5 is the
  // higher status.
  workers_[1].status = 1;
  workers_[1].os_error = 0;
  workers_[2].status = 5;
  workers_[2].os_error = 23;
  AggregateRun(&run_, 2000, &result_);
  EXPECT_EQ(result_.status, 1u);
  EXPECT_STREQ(result_.message, "cancelled");

  workers_[1].status = 0;
  // A fresh record keeps the first call's "cancelled" from being mistaken for output of the
  // second.
  result_ = testing::FreshResult();
  AggregateRun(&run_, 2000, &result_);
  EXPECT_EQ(result_.status, 5u);
  EXPECT_EQ(result_.os_error, 23u);
  EXPECT_STREQ(result_.message, "");  // The latch holds no message.
}

TEST_F(AggregationTest, APendingCancellationMakesTheRunCancelled) {
  context_.get()->cancel_requested = 1;
  AggregateRun(&run_, 2000, &result_);
  EXPECT_EQ(result_.status, 1u);
  EXPECT_EQ(result_.os_error, 0u);
  EXPECT_STREQ(result_.message, "cancelled");
}

TEST_F(AggregationTest, TheMessageCopyStopsAt255Characters) {
  run_.error_status = 5;
  // Fills the source to its last byte with no terminator, so the copy has to stop at its own
  // limit.
  std::memset(run_.error_message, 'z', sizeof(run_.error_message));
  AggregateRun(&run_, 2000, &result_);
  EXPECT_EQ(std::string(result_.message), std::string(255, 'z'));
  // Reads a raw byte offset, so this check depends on the layout of korvane_native_result.
  EXPECT_EQ(reinterpret_cast<const char*>(&result_)[383], '\0');
}

TEST_F(AggregationTest, WindowCountsComeFromTheRecorder) {
  run_.window_count = 7;
  run_.windows_dropped = 3;
  AggregateRun(&run_, 2000, &result_);
  EXPECT_EQ(result_.windows_recorded, 7u);
  EXPECT_EQ(result_.windows_dropped, 3u);
}

}  // namespace
}  // namespace kni
