#include "stats.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kni::cli {
namespace {

// The nearest-rank percentile of sorted samples: rank ceil(p/100 * n),
// counted from 1, computed in per-ten-thousand units so that 99.99 is exact.
double NearestRank(const std::vector<double>& sorted, uint64_t per_10000) {
  const uint64_t n = sorted.size();
  uint64_t rank = (per_10000 * n + 9999) / 10000;
  rank = std::clamp<uint64_t>(rank, 1, n);
  return sorted[rank - 1];
}

}  // namespace

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle]
                                : (values[middle - 1] + values[middle]) / 2;
}

Percentiles ComputePercentiles(std::vector<double> samples) {
  Percentiles result;
  if (samples.empty()) return result;
  std::sort(samples.begin(), samples.end());
  result.count = samples.size();
  result.p50 = NearestRank(samples, 5000);
  result.p90 = NearestRank(samples, 9000);
  result.p99 = NearestRank(samples, 9900);
  result.p999 = NearestRank(samples, 9990);
  result.p9999 = NearestRank(samples, 9999);
  result.max = samples.back();
  return result;
}

std::vector<HistogramBin> LatencyHistogram(const std::vector<double>& samples,
                                           int bin_count) {
  std::vector<HistogramBin> bins;
  if (samples.empty() || bin_count < 1) return bins;
  const auto [low_it, high_it] =
      std::minmax_element(samples.begin(), samples.end());
  // Latencies are positive; a zero (a clock that did not advance) is drawn
  // in the first bin by flooring the scale at a small positive value.
  const double low = std::max(*low_it, 1e-3);
  const double high = std::max(*high_it, low);
  if (high <= low) {
    bins.push_back({*low_it, *high_it, samples.size()});
    return bins;
  }
  const double log_low = std::log(low);
  const double step = (std::log(high) - log_low) / bin_count;
  bins.resize(static_cast<size_t>(bin_count));
  for (int i = 0; i < bin_count; ++i) {
    bins[i].low = std::exp(log_low + step * i);
    bins[i].high = std::exp(log_low + step * (i + 1));
  }
  bins.front().low = *low_it;
  bins.back().high = high;
  for (const double sample : samples) {
    const double position = (std::log(std::max(sample, low)) - log_low) / step;
    const int index = std::clamp(static_cast<int>(position), 0, bin_count - 1);
    ++bins[index].count;
  }
  return bins;
}

std::vector<ThroughputPoint> ThroughputSeries(
    const std::vector<korvane_native_throughput_window>& windows,
    size_t max_points) {
  std::vector<ThroughputPoint> points;
  if (windows.empty() || max_points == 0) return points;
  // The cumulative curve through (0, 0) and every window. Windows come in
  // the order of their byte counts; their times, taken by different
  // workers, may be a little out of order, so time is made non-decreasing.
  std::vector<std::pair<double, double>> curve = {{0.0, 0.0}};
  for (const korvane_native_throughput_window& window : windows) {
    curve.emplace_back(std::max(window.seconds, curve.back().first),
                       static_cast<double>(window.bytes));
  }
  const double end = curve.back().first;
  if (!(end > 0)) return points;
  const size_t count = std::clamp<size_t>(windows.size() / 4, 1, max_points);

  // Bytes at time t, walking the curve forward from *segment.
  size_t segment = 1;
  const auto bytes_at = [&curve, &segment](double t) {
    while (segment + 1 < curve.size() && curve[segment].first < t) ++segment;
    const auto& [t1, b1] = curve[segment];
    const auto& [t0, b0] = curve[segment - 1];
    if (t >= t1 || t1 <= t0) return b1;
    return b0 + (b1 - b0) * (t - t0) / (t1 - t0);
  };
  double previous_time = 0;
  double previous_bytes = 0;
  for (size_t i = 1; i <= count; ++i) {
    const double t =
        i == count ? end
                   : end * static_cast<double>(i) / static_cast<double>(count);
    const double bytes = bytes_at(t);
    points.push_back({t, (bytes - previous_bytes) / (t - previous_time) / 1e6});
    previous_time = t;
    previous_bytes = bytes;
  }
  return points;
}

}  // namespace kni::cli
