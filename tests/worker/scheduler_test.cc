#include "worker/scheduler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/os.h"
#include "worker/plan.h"

namespace kni {
namespace {

constexpr uint64_t kNoOffset = 0xDEADBEEFull;

// One worker's scheduler together with the run state it reads. The ring
// holds distinctive values, so a visit shows which entry was read.
class Harness {
 public:
  Harness(uint64_t q, uint32_t w, uint32_t i) : ring_(q) {
    config_.block_size = 4096;
    config_.worker_count = w;
    for (uint64_t j = 0; j < q; ++j) ring_[j] = 1'000'000 + j;
    worker_count_ = w;
    worker_index_ = i;
    frequency_ = os::QueryCounterFrequency();
    start_qpc_ = os::QueryCounter();
  }

  korvane_native_config& config() { return config_; }
  uint64_t& submitted() { return submitted_; }
  uint64_t& transferred() { return transferred_; }
  int64_t& first_submit_qpc() { return first_submit_qpc_; }
  int64_t& start_qpc() { return start_qpc_; }

  // The counter value `seconds` before now.
  int64_t SecondsAgo(double seconds) const {
    return os::QueryCounter() - int64_t(seconds * double(frequency_));
  }

  void Setup() {
    SchedulerInputs inputs{};
    inputs.config = &config_;
    inputs.ring = ring_.data();
    inputs.ring_length = ring_.size();
    inputs.worker_count = worker_count_;
    inputs.worker_index = worker_index_;
    inputs.share = OffsetShare(ring_.size(), worker_count_, worker_index_,
                               config_.partition_mode);
    inputs.first_submit_qpc = &first_submit_qpc_;
    inputs.start_qpc = start_qpc_;
    inputs.qpc_frequency = frequency_;
    inputs.operations_submitted = &submitted_;
    inputs.bytes_transferred = &transferred_;
    scheduler_.Setup(inputs);
  }

  // Asks for one offset; kNoOffset on stop, checking that stop left the
  // output alone.
  uint64_t Next() {
    uint64_t offset = kNoOffset;
    if (!scheduler_.next_offset(&offset)) {
      EXPECT_EQ(offset, kNoOffset);
      return kNoOffset;
    }
    return offset;
  }

  // Asks until stop or `limit` answers, counting each answer as a
  // submission, and returns the offsets.
  std::vector<uint64_t> Drain(size_t limit = 1000) {
    std::vector<uint64_t> offsets;
    while (offsets.size() < limit) {
      const uint64_t offset = Next();
      if (offset == kNoOffset) break;
      ++submitted_;
      offsets.push_back(offset);
    }
    return offsets;
  }

 private:
  korvane_native_config config_{};
  std::vector<uint64_t> ring_;
  uint32_t worker_count_ = 1;
  uint32_t worker_index_ = 0;
  int64_t frequency_ = 1;
  int64_t start_qpc_ = 0;
  int64_t first_submit_qpc_ = 0;
  uint64_t submitted_ = 0;
  uint64_t transferred_ = 0;
  OffsetScheduler scheduler_;
};

std::vector<uint64_t> RingValues(std::vector<uint64_t> indices) {
  for (uint64_t& j : indices) j += 1'000'000;
  return indices;
}

TEST(SchedulerTest, BoundedRunVisitsTheShareOnce) {
  struct Case {
    uint64_t q;
    uint32_t w;
    uint32_t partition_mode;
    std::vector<std::vector<uint64_t>> visits;
  };
  const Case cases[] = {
      {10, 3, 0, {{0, 3, 6, 9}, {1, 4, 7}, {2, 5, 8}}},
      {10, 3, 1, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}},
      {5, 4, 1, {{0, 1}, {2, 3}, {4}, {}}},
      {10, 3, 5, {{0, 3, 6, 9}, {1, 4, 7}, {2, 5, 8}}},
      {1, 1, 0, {{0}}},
  };
  for (const Case& c : cases) {
    for (uint32_t i = 0; i < c.w; ++i) {
      Harness h(c.q, c.w, i);
      h.config().partition_mode = c.partition_mode;
      h.Setup();
      EXPECT_EQ(h.Drain(), RingValues(c.visits[i]))
          << "Q " << c.q << " W " << c.w << " mode " << c.partition_mode
          << " worker " << i;
      // Once stopped, it stays stopped.
      EXPECT_EQ(h.Next(), kNoOffset);
    }
  }
}

TEST(SchedulerTest, EmptyShareStopsAtOnceInBothModes) {
  for (bool limited : {false, true}) {
    Harness h(5, 4, 3);
    h.config().partition_mode = 1;
    if (limited) h.config().min_seconds = 1000;
    h.Setup();
    EXPECT_EQ(h.Next(), kNoOffset) << "limited " << limited;
  }
}

TEST(SchedulerTest, LimitedRunCyclesItsShare) {
  struct Case {
    uint32_t partition_mode;
    uint32_t i;
    std::vector<uint64_t> visits;
  };
  const Case cases[] = {
      {1, 2, {8, 9, 8, 9, 8, 9, 8}},
      {0, 1, {1, 4, 7, 1, 4, 7, 1}},
  };
  for (const Case& c : cases) {
    Harness h(10, 3, c.i);
    h.config().partition_mode = c.partition_mode;
    h.config().min_seconds = 1000;
    h.Setup();
    EXPECT_EQ(h.Drain(c.visits.size()), RingValues(c.visits));
  }
}

TEST(SchedulerTest, CapsAloneLeaveTheRunBounded) {
  // No byte target and no minimum duration: the caps play no part, even when
  // they are long exceeded.
  struct Case {
    uint64_t max_bytes;
    double max_seconds;
    double min_seconds;
  };
  const Case cases[] = {{1, 0, 0},
                        {0, 0.5, 0},
                        {1, 0.5, -1},
                        {0, 0, std::numeric_limits<double>::quiet_NaN()}};
  for (const Case& c : cases) {
    Harness h(10, 3, 0);
    h.config().max_bytes = c.max_bytes;
    h.config().max_seconds = c.max_seconds;
    h.config().min_seconds = c.min_seconds;
    h.start_qpc() = h.SecondsAgo(3);
    h.Setup();
    EXPECT_EQ(h.Drain(), RingValues({0, 3, 6, 9}))
        << "max_bytes " << c.max_bytes << " max_seconds " << c.max_seconds;
  }
}

TEST(SchedulerTest, MinimumDurationCountsFromTheFirstSubmission) {
  struct Case {
    double start_ago;         // start barrier, seconds before now
    double first_submit_ago;  // earliest first submission; < 0: none yet
    bool stops;
  };
  const Case cases[] = {
      {3, -1, true},   // no submission yet: counted from the start barrier
      {0, -1, false},  //
      {3, 0, false},   // a recent first submission moves the base
      {0, 3, true},    // an old first submission stops the run
  };
  for (const Case& c : cases) {
    Harness h(10, 3, 1);
    h.config().min_seconds = 2.0;
    h.start_qpc() = h.SecondsAgo(c.start_ago);
    h.Setup();
    if (c.first_submit_ago >= 0) {
      h.first_submit_qpc() = h.SecondsAgo(c.first_submit_ago);
    }
    EXPECT_EQ(h.Next() == kNoOffset, c.stops)
        << "start " << c.start_ago << " s ago, first submission "
        << c.first_submit_ago << " s ago";
  }
}

TEST(SchedulerTest, TimeBaseIsReadOnEveryCall) {
  // The base is read afresh on every call, as other workers lower it.
  Harness h(10, 3, 1);
  h.config().min_seconds = 2.0;
  h.Setup();
  EXPECT_NE(h.Next(), kNoOffset);
  h.first_submit_qpc() = h.SecondsAgo(3);
  EXPECT_EQ(h.Next(), kNoOffset);
}

TEST(SchedulerTest, ByteTargetPerWorker) {
  // 1,000,000 bytes over 3 workers: 333,334 completed bytes each.
  struct Case {
    uint64_t transferred;
    double min_seconds;
    double start_ago;
    bool stops;
  };
  const Case cases[] = {
      {333'333, 0, 0, false},
      {333'334, 0, 0, true},
      {1'000'000, 0, 0, true},
      {333'334, 1000, 0, false},  // the duration must be reached as well
      {333'334, 2, 3, true},
      {333'333, 2, 3, false},
      {333'334, std::numeric_limits<double>::quiet_NaN(), 3, false},
  };
  for (const Case& c : cases) {
    Harness h(10, 3, 2);
    h.config().min_bytes = 1'000'000;
    h.config().min_seconds = c.min_seconds;
    h.start_qpc() = h.SecondsAgo(c.start_ago);
    h.Setup();
    h.transferred() = c.transferred;
    EXPECT_EQ(h.Next() == kNoOffset, c.stops)
        << "transferred " << c.transferred << " min_seconds " << c.min_seconds;
  }
}

TEST(SchedulerTest, ByteCapCountsSubmittedBytes) {
  // 10,000 bytes of 4096-byte blocks: the third submission reaches the cap,
  // whatever has completed.
  Harness h(10, 1, 0);
  h.config().max_bytes = 10'000;
  h.config().min_seconds = 60;
  h.Setup();
  EXPECT_EQ(h.Drain().size(), 3u);
  EXPECT_EQ(h.submitted(), 3u);
  EXPECT_EQ(h.transferred(), 0u);

  // Split over 4 workers, each may submit ceil(2500 / 4096) = 1 block.
  Harness split(10, 4, 3);
  split.config().max_bytes = 10'000;
  split.config().min_seconds = 60;
  split.Setup();
  EXPECT_EQ(split.Drain().size(), 1u);
}

// Contiguous, Q 65, W 64: only 33 workers have entries, so the byte target
// and the byte cap are split 33 ways, not 64; with every share non-empty the
// split is by W as before.
TEST(SchedulerTest, ByteFiguresAreSplitOverTheWorkersWithAShare) {
  struct Case {
    uint64_t q;
    uint32_t w, partition_mode;
    uint64_t expected_share;  // of 33 * 4096 bytes
  };
  for (const Case& c :
       {Case{65, 64, 1, 4096}, Case{65, 64, 0, 2112}, Case{10, 3, 1, 45056}}) {
    SCOPED_TRACE("Q " + std::to_string(c.q) + " W " + std::to_string(c.w) +
                 " mode " + std::to_string(c.partition_mode));
    Harness target(c.q, c.w, 0);
    target.config().partition_mode = c.partition_mode;
    target.config().min_bytes = 33 * 4096;
    target.Setup();
    target.transferred() = c.expected_share - 1;
    EXPECT_NE(target.Next(), kNoOffset);
    target.transferred() = c.expected_share;
    EXPECT_EQ(target.Next(), kNoOffset);

    Harness cap(c.q, c.w, 0);
    cap.config().partition_mode = c.partition_mode;
    cap.config().min_seconds = 60;
    cap.config().max_bytes = 33 * 4096;
    cap.Setup();
    EXPECT_EQ(cap.Drain().size(), (c.expected_share + 4095) / 4096);
  }
}

TEST(SchedulerTest, TimeCapStopsALimitedRun) {
  struct Case {
    double max_seconds;
    double start_ago;
    bool stops;
  };
  const Case cases[] = {{1.0, 3, true},
                        {1.0, 0, false},
                        {0, 3, false},
                        {-1, 3, false},
                        {std::numeric_limits<double>::quiet_NaN(), 3, false}};
  for (const Case& c : cases) {
    Harness h(10, 3, 0);
    h.config().min_bytes = 1ull << 40;
    h.config().max_seconds = c.max_seconds;
    h.start_qpc() = h.SecondsAgo(c.start_ago);
    h.Setup();
    EXPECT_EQ(h.Next() == kNoOffset, c.stops)
        << "max_seconds " << c.max_seconds << " start " << c.start_ago
        << " s ago";
  }
}

TEST(SchedulerTest, TickThresholdsMatchTheDivision) {
  // The first count at which the division reaches the duration, and none
  // below it, for counters from 1 Hz to an odd TSC rate and durations from
  // negative to beyond any count.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double frequencies[] = {1, 3, 10'000'000, 1e9, 2'994'377'123};
  const double durations[] = {-kInf, -1,  0,    5e-324, 1e-9,  0.1,  0.5,
                              1,     2.5, 3600, 1e12,   1e300, kInf, kNaN};
  for (const double frequency : frequencies) {
    for (const double seconds : durations) {
      const auto reaches = [&](int64_t ticks) {
        return double(ticks) / frequency >= seconds;
      };
      const TickThreshold threshold = FirstTicksAtLeast(seconds, frequency);
      const std::string where = "frequency " + std::to_string(frequency) +
                                " seconds " + std::to_string(seconds);
      if (!threshold.reachable) {
        EXPECT_FALSE(reaches(INT64_MAX)) << where;
        continue;
      }
      EXPECT_TRUE(reaches(threshold.first)) << where;
      if (threshold.first != INT64_MIN) {
        EXPECT_FALSE(reaches(threshold.first - 1)) << where;
      }
      EXPECT_TRUE(threshold.ReachedBy(INT64_MAX)) << where;
    }
  }
  EXPECT_FALSE(FirstTicksAtLeast(1e300, 1e9).reachable);
  EXPECT_EQ(FirstTicksAtLeast(2.5, 10'000'000).first, 25'000'000);
  EXPECT_EQ(FirstTicksAtLeast(-kInf, 1e9).first, INT64_MIN);
}

TEST(SchedulerTest, RemainderByTheReciprocalIsExact) {
  const uint64_t divisors[] = {1,
                               2,
                               3,
                               7,
                               1'000'003,
                               (1ull << 32) - 1,
                               (1ull << 32) + 1,
                               (1ull << 63) - 1,
                               1ull << 63,
                               (1ull << 63) + 1,
                               ~0ull - 1,
                               ~0ull};
  for (const uint64_t n : divisors) {
    std::vector<uint64_t> values = {
        0, 1, 2, n - 1, n, n + 1, 2 * n - 1, ~0ull, ~0ull - 1, ~0ull - n};
    uint64_t state = n;
    for (int k = 0; k < 1000; ++k) {
      state += 0x9E3779B97F4A7C15ull;
      values.push_back(state * 0xBF58476D1CE4E5B9ull);
    }
    const uint64_t reciprocal = ReciprocalOf(n);
    for (const uint64_t z : values) {
      ASSERT_EQ(RemainderBy(z, n, reciprocal), z % n)
          << "z " << z << " n " << n;
    }
  }
}

TEST(SchedulerTest, RandomOffsetsShareOneStream) {
  struct Case {
    uint32_t i;
    std::vector<uint64_t> offsets;
  };
  const Case cases[] = {{0, {2'191'360, 2'781'184}},
                        {1, {2'867'200, 1'818'624}}};
  for (const Case& c : cases) {
    Harness h(4, 2, c.i);
    h.config().flags = KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
    h.config().random_address_span = 4'096'000;
    h.Setup();
    // A bounded run makes exactly S = 2 I/Os and never reads the ring.
    EXPECT_EQ(h.Drain(), c.offsets) << "worker " << c.i;
  }
}

TEST(SchedulerTest, RandomOffsetIsTheSplitMix64Output) {
  // With one-byte blocks over an all-but-complete domain, the offset is the
  // generator's output itself.
  Harness h(1, 1, 0);
  h.config().flags = KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
  h.config().block_size = 1;
  h.config().random_address_span = ~0ull;
  h.Setup();
  EXPECT_EQ(h.Next(), 0xE220A8397B1DCDAFull);
}

TEST(SchedulerTest, RandomOffsetsStayInTheDomain) {
  struct Case {
    uint64_t seed;
    uint64_t base;
    uint64_t span;
  };
  const Case cases[] = {{0, 8192, 4096},  // one block: always the base
                        {123, 1 << 20, 40960},
                        {~0ull, 0, 1ull << 40}};
  for (const Case& c : cases) {
    Harness h(500, 1, 0);
    h.config().flags = KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
    h.config().seed = c.seed;
    h.config().random_address_base = c.base;
    h.config().random_address_span = c.span;
    h.Setup();
    const std::vector<uint64_t> offsets = h.Drain();
    ASSERT_EQ(offsets.size(), 500u);
    for (uint64_t offset : offsets) {
      ASSERT_GE(offset, c.base);
      ASSERT_LE(offset, c.base + c.span - 4096);
      ASSERT_EQ((offset - c.base) % 4096, 0u);
    }
    if (c.span == 4096) {
      EXPECT_EQ(offsets, std::vector<uint64_t>(500, c.base));
    }
  }
}

TEST(SchedulerTest, LimitedRandomRunKeepsDrawing) {
  // A wrapping share does not restart the stream: a limited worker with one
  // ring entry draws what a bounded worker with three would.
  Harness bounded(6, 2, 1);
  bounded.config().flags = KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
  bounded.config().random_address_span = 4096ull * 1000;
  bounded.Setup();
  const std::vector<uint64_t> expected = bounded.Drain();
  ASSERT_EQ(expected.size(), 3u);

  Harness limited(2, 2, 1);
  limited.config().flags = KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
  limited.config().random_address_span = 4096ull * 1000;
  limited.config().min_seconds = 1000;
  limited.Setup();
  EXPECT_EQ(limited.Drain(3), expected);
}

TEST(SchedulerTest, SetupStartsAFreshRun) {
  Harness h(10, 3, 0);
  h.Setup();
  EXPECT_EQ(h.Drain(), RingValues({0, 3, 6, 9}));
  h.Setup();
  EXPECT_EQ(h.Drain(), RingValues({0, 3, 6, 9}));
}

}  // namespace
}  // namespace kni
