// Percentiles, the latency histogram and the throughput series, from sample
// sets whose answers are known.
#include "stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace kni::cli {
namespace {

// The seed is fixed, so a failing order comes back on the next run, and the samples arrive
// unsorted, so the code under test cannot pass by relying on sorted input.
std::vector<double> Shuffled(std::vector<double> values) {
  std::mt19937 generator(7);
  std::shuffle(values.begin(), values.end(), generator);
  return values;
}

std::vector<double> OneTo(int n) {
  std::vector<double> values(static_cast<size_t>(n));
  std::iota(values.begin(), values.end(), 1.0);
  return Shuffled(values);
}

TEST(PercentilesTest, NearestRankOfKnownSets) {
  struct Case {
    const char* name;
    std::vector<double> samples;
    Percentiles expected;
  };
  // The expected values follow the nearest rank, the sample at position ceil(p * n) in sorted
  // order. For the ties, n is 4: p50 takes rank 2, which is 1, and p90 takes rank ceil(3.6) = 4,
  // which is 5.
  const Case cases[] = {
      {"1..100", OneTo(100), {100, 50, 90, 99, 100, 100, 100}},
      {"1..1000", OneTo(1000), {1000, 500, 900, 990, 999, 1000, 1000}},
      {"1..10000", OneTo(10000), {10000, 5000, 9000, 9900, 9990, 9999, 10000}},
      {"one sample", {7.5}, {1, 7.5, 7.5, 7.5, 7.5, 7.5, 7.5}},
      {"ties", {5, 1, 1, 1}, {4, 1, 5, 5, 5, 5, 5}},
      {"two", {20, 10}, {2, 10, 20, 20, 20, 20, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Percentiles p = ComputePercentiles(c.samples);
    // Exact comparison is right even for the doubles, since a nearest-rank percentile is one of
    // the samples and not an interpolated value.
    EXPECT_EQ(p.count, c.expected.count);
    EXPECT_EQ(p.p50, c.expected.p50);
    EXPECT_EQ(p.p90, c.expected.p90);
    EXPECT_EQ(p.p99, c.expected.p99);
    EXPECT_EQ(p.p999, c.expected.p999);
    EXPECT_EQ(p.p9999, c.expected.p9999);
    EXPECT_EQ(p.max, c.expected.max);
  }
}

TEST(PercentilesTest, NoSamplesGiveZeros) {
  const Percentiles p = ComputePercentiles({});
  EXPECT_EQ(p.count, 0u);
  EXPECT_EQ(p.p50, 0);
  EXPECT_EQ(p.max, 0);
}

TEST(LatencyHistogramTest, LogarithmicBinsHoldEverySample) {
  // Edges 1, 10, 100 and 1000; no sample but the largest lies on an edge.
  const std::vector<HistogramBin> bins =
      LatencyHistogram(Shuffled({1, 2, 5, 20, 50, 200, 500, 1000}), 3);
  ASSERT_EQ(bins.size(), 3u);
  EXPECT_DOUBLE_EQ(bins[0].low, 1);
  // Inner edges are compared with a tolerance, while the outermost two must match the smallest and
  // largest sample to within rounding.
  EXPECT_NEAR(bins[0].high, 10, 1e-9);
  EXPECT_NEAR(bins[1].low, 10, 1e-9);
  EXPECT_NEAR(bins[1].high, 100, 1e-9);
  EXPECT_DOUBLE_EQ(bins[2].high, 1000);
  EXPECT_EQ(bins[0].count, 3u);
  EXPECT_EQ(bins[1].count, 2u);
  // 200, 500 and 1000: the last bin includes its upper edge, or the largest sample would be lost
  // and the counts would add up to 7 instead of 8.
  EXPECT_EQ(bins[2].count, 3u);
}

TEST(LatencyHistogramTest, EqualSamplesMakeOneBinAndNoneMakeNothing) {
  // With the smallest and largest sample equal there is no range to divide, so one bin comes back
  // however many were asked for.
  const std::vector<HistogramBin> one = LatencyHistogram({3, 3, 3}, 40);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].count, 3u);
  EXPECT_TRUE(LatencyHistogram({}, 40).empty());
}

// Windows of 1 MB each, the first half of the time at 1 MB/s, the second
// at 3 MB/s.
std::vector<korvane_native_throughput_window> TwoRates() {
  // Each window holds running totals, not its own share: the first loop ends at 40 MB and 40 s,
  // the second at 160 MB and 80 s.
  std::vector<korvane_native_throughput_window> windows;
  uint64_t bytes = 0;
  double seconds = 0;
  for (int i = 0; i < 40; ++i) {
    bytes += 1'000'000;
    seconds += 1.0;
    windows.push_back({bytes, seconds});
  }
  for (int i = 0; i < 120; ++i) {
    bytes += 1'000'000;
    seconds += 1.0 / 3;
    windows.push_back({bytes, seconds});
  }
  return windows;
}

TEST(ThroughputSeriesTest, EvenGridFollowsTheRate) {
  // Eight points over 80 s make intervals of 10 s, so the change of rate at 40 s falls exactly
  // between the fourth and the fifth.
  const std::vector<ThroughputPoint> points = ThroughputSeries(TwoRates(), 8);
  ASSERT_EQ(points.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(points[i].seconds, 10.0 * static_cast<double>(i + 1), 1e-9);
    EXPECT_NEAR(points[i].megabytes_per_second, i < 4 ? 1.0 : 3.0, 1e-9);
  }
}

TEST(ThroughputSeriesTest, IntervalsAddUpToTheTotal) {
  // One point averages the whole run, seven put the change of rate inside an interval, and 400 is
  // more than the windows allow.
  for (const size_t max_points : {size_t{1}, size_t{7}, size_t{400}}) {
    SCOPED_TRACE(max_points);
    const std::vector<ThroughputPoint> points =
        ThroughputSeries(TwoRates(), max_points);
    ASSERT_FALSE(points.empty());
    // About four windows to an interval: 160 windows give 40 at most.
    EXPECT_LE(points.size(), std::min<size_t>(max_points, 40));
    double megabytes = 0;
    double previous = 0;
    for (const ThroughputPoint& point : points) {
      // A point carries only the end of its interval, so the length comes from the point before
      // it, starting at 0.
      megabytes += point.megabytes_per_second * (point.seconds - previous);
      previous = point.seconds;
    }
    EXPECT_NEAR(megabytes, 160, 1e-6);
    EXPECT_DOUBLE_EQ(points.back().seconds, 80);
  }
}

TEST(ThroughputSeriesTest, WindowsClosedTogetherDoNotSpike) {
  // Eight windows closed at one instant after a quiet second, then a steady
  // pace: the grid spreads the burst over its interval.
  std::vector<korvane_native_throughput_window> windows;
  for (int i = 1; i <= 8; ++i) windows.push_back({i * 1'000'000ull, 1.0});
  for (int i = 1; i <= 8; ++i) {
    windows.push_back({(8 + i) * 1'000'000ull, 1.0 + i});
  }
  const std::vector<ThroughputPoint> points = ThroughputSeries(windows, 100);
  // Sixteen windows at about four to an interval give four points. They span 9 s, so an even
  // interval lasts 2.25 s and the 8 MB burst stays well below the bound of 8 MB/s.
  ASSERT_EQ(points.size(), 4u);
  for (const ThroughputPoint& point : points) {
    EXPECT_LE(point.megabytes_per_second, 8.0);
  }
}

TEST(ThroughputSeriesTest, NothingToDraw) {
  EXPECT_TRUE(ThroughputSeries({}, 100).empty());
  // Bytes without elapsed time have no rate, so a lone window at 0 s must give no point instead of
  // a division by zero.
  EXPECT_TRUE(ThroughputSeries({{1000, 0.0}}, 100).empty());
}

}  // namespace
}  // namespace kni::cli
