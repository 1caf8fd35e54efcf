// Figures derived from a run's raw samples: latency percentiles, a latency
// histogram and the throughput series of the throughput windows. Pure
// functions over values.
#ifndef KORVANE_CLI_STATS_H_
#define KORVANE_CLI_STATS_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "korvane_native_io.h"

namespace kni::cli {

struct Percentiles {
  uint64_t count = 0;  // samples the figures come from; 0: none
  double p50 = 0;
  double p90 = 0;
  double p99 = 0;
  double p999 = 0;
  double p9999 = 0;
  double max = 0;
};

// The middle value, or the mean of the two middle values; 0 for none.
double Median(std::vector<double> values);

// Nearest-rank percentiles: the p-th percentile is the smallest sample that
// at least p per cent of the samples do not exceed, so it is always one of
// the samples. All figures are 0 for no samples.
Percentiles ComputePercentiles(std::vector<double> samples);

struct HistogramBin {
  double low = 0;   // lower edge, microseconds
  double high = 0;  // upper edge, microseconds
  uint64_t count = 0;
};

// At most bin_count bins of equal width on a logarithmic scale from the
// smallest to the largest sample; one bin when all samples are equal, none
// for no samples. Every sample falls into exactly one bin.
std::vector<HistogramBin> LatencyHistogram(const std::vector<double>& samples,
                                           int bin_count);

struct ThroughputPoint {
  double seconds = 0;               // end of the interval
  double megabytes_per_second = 0;  // decimal, over the interval
};

// Throughput over time on an even time grid from 0 to the last window: at
// most max_points intervals, and about four windows to an interval, so that
// windows closed a moment apart (completions taken in one batch) do not show
// as spikes. The bytes at each grid time are interpolated linearly between
// the windows' cumulative counts, so the intervals add up to the total.
std::vector<ThroughputPoint> ThroughputSeries(
    const std::vector<korvane_native_throughput_window>& windows,
    size_t max_points);

}  // namespace kni::cli

#endif  // KORVANE_CLI_STATS_H_
