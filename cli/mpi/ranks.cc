/*
 * Turns one korvane run into per-rank runs and merges what the ranks measured into one result,
 * without making any MPI call itself. Each rank takes the MPI flags out of the arguments, derives
 * its own path, seed and region, and after a run reduces its latency samples to a histogram. Rank
 * 0 adds up the unpacked histograms and counters, then renders them as a table or as JSON. The
 * merge relies on every rank using the same bucket layout and on start and end times already being
 * on rank 0's clock, which Unpack sees to with the estimated offsets.
 */
#include "ranks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "options.h"
#include "report.h"

namespace kni::cli::mpi {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kRankPattern = "%r";

std::string Plural(uint64_t count, std::string_view word) {
  return fmt::format("{} {}{}", count, word, count == 1 ? "" : "s");
}

// A latency figure for the table, or "-" when nothing was timed.
std::string LatencyCell(bool timed, double value) {
  return timed ? FormatMicros(value) : "-";
}

// The order of the checks matters: a failure or cancel on one rank makes the others end as
// stopped, so such a test has several counts above zero and must be named after the cause. Only
// when stopped stands alone was it the stonewall that cut ranks short.
std::string TestLabel(const MpiTest& test) {
  const Aggregate& a = test.aggregate;
  if (a.failed > 0) return test.name + " (failed)";
  if (a.cancelled > 0) return test.name + " (cancelled)";
  if (a.stopped > 0) return test.name + " (stonewall)";
  return test.name;
}

// A failed test that completed no operation has nothing to show and gets no row. A cancelled one
// keeps its row even with zero operations.
bool HasFigures(const MpiTest& test) {
  return test.aggregate.failed == 0 || test.aggregate.operations > 0;
}

// Seconds from the common start, for the JSON document.
double Since(double time, const Aggregate& aggregate) {
  return time - aggregate.earliest_start;
}

}  // namespace

// Must run before the command line is parsed, since it rewrites *args to hold only what korvane's
// own parser is to see. Only exact spellings are taken out; the order of the remaining arguments
// is kept.
MpiOptions ExtractMpiOptions(std::vector<std::string>* args) {
  MpiOptions options;
  std::vector<std::string> kept;
  for (size_t i = 0; i < args->size(); ++i) {
    const std::string& arg = (*args)[i];
    // Argument 0 is the program's name and is kept whatever it says.
    if (i > 0 && arg == "--shared") {
      options.shared = true;
    } else if (i > 0 && arg == "--stonewall") {
      options.stonewall = true;
    } else {
      kept.push_back(arg);
    }
  }
  *args = std::move(kept);
  return options;
}

std::string MpiHelp() {
  return "korvane-mpi: korvane on every rank of an MPI job, with one "
         "aggregate figure.\n"
         "Usage: mpirun -np N [--hostfile FILE] korvane-mpi run TARGET "
         "[options]\n"
         "       mpirun -np N [--hostfile FILE] korvane-mpi [suite options]\n"
         "  %r in TARGET or --dir     the rank's number: a file per rank\n"
         "  --shared                  one shared file, each rank in its own "
         "part of the region\n"
         "                            (with --random: the whole region)\n"
         "  --stonewall               the first rank to reach its limit ends "
         "every rank's run\n"
         "The options of korvane follow.\n\n";
}

// Replaces %r by the rank and %% by a single %; another % stays as it is, also at the end of the
// path. For rank 3, "/d/%%r-%r" becomes "/d/%r-3": the escaped pair is consumed first, so the r
// after it is plain text.
std::string SubstituteRank(std::string_view path, int rank) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 1 < path.size()) {
      if (path[i + 1] == 'r') {
        out += std::to_string(rank);
        ++i;
        continue;
      }
      if (path[i + 1] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

// Comparing the results for two ranks, rather than searching for the pattern, keeps an escaped %%r
// from counting: it gives the same path for both.
bool HasRankPattern(std::string_view path) {
  return SubstituteRank(path, 0) != SubstituteRank(path, 1);
}

// Rank 0 keeps the given seed. The sum wraps modulo 2^64, and because the multiplier is odd,
// different ranks still get different seeds.
uint64_t RankSeed(uint64_t seed, int rank) {
  // The golden-ratio step spreads neighbouring ranks' seeds over the whole
  // range, so that their payload slots do not share seeds.
  return seed + static_cast<uint64_t>(rank) * 0x9E3779B97F4A7C15ull;
}

// Copies the plan and changes only the seed, the path and, for a shared sequential run, the
// region. On a refusal it sets *error and returns nothing. The target must have been inspected
// before, because its size decides the split when the plan names no region size.
std::optional<RunPlan> PlanForRank(const RunPlan& plan,
                                   const MpiOptions& options,
                                   const TargetInfo& target, int rank,
                                   int ranks, std::string* error) {
  RunPlan mine = plan;
  mine.seed = RankSeed(plan.seed, rank);
  // Returns before target is read: PrepareRun inspects nothing for a null target and passes an
  // empty TargetInfo.
  if (plan.null_target) {
    if (options.shared) {
      *error = "--shared needs a target file";
      return std::nullopt;
    }
    return mine;
  }
  mine.target = SubstituteRank(plan.target, rank);
  const bool per_rank = HasRankPattern(plan.target);
  if (!options.shared) {
    // A single rank may use a plain path, since nobody else writes to it. Path and rank count are
    // the same everywhere, so all ranks refuse together.
    if (ranks > 1 && !per_rank) {
      *error = fmt::format(
          "{} ranks would all use {}: put %r in the path for a file per "
          "rank, or give --shared for one shared file",
          ranks, plan.target);
      return std::nullopt;
    }
    return mine;
  }
  if (per_rank) {
    *error = fmt::format(
        "--shared takes one path for every rank, but {} has %r in it",
        plan.target);
    return std::nullopt;
  }
  // Random offsets are drawn from the whole shared region by every rank.
  if (plan.pattern == OffsetPattern::kRandom) return mine;

  // A region size of 0 stands for everything from region_start to the end of the target.
  uint64_t size = plan.region_size;
  if (size == 0) {
    if (target.kind == TargetKind::kOther) {
      *error = fmt::format(
          "the size of {} is unknown; give the region's --size", target.path);
      return std::nullopt;
    }
    // A start beyond the end is left to the run's own check and message.
    if (plan.region_start > target.size) return mine;
    // The check above keeps this unsigned subtraction from wrapping. A start exactly at the end
    // gives 0 and is refused below as too small a region.
    size = target.size - plan.region_start;
  }
  const uint64_t block = plan.block_size;
  // Rounds each rank's share down to whole blocks, so no block is split between two ranks. With 1
  // GiB, 3 ranks and 1 MiB blocks, a third is 341.3 MiB and the part 341 MiB; the last 1 MiB of
  // the region is left unused.
  const uint64_t part = size / static_cast<uint64_t>(ranks) / block * block;
  if (part == 0) {
    *error = fmt::format(
        "the shared region ({}) holds fewer blocks of {} than there are "
        "ranks ({})",
        FormatSize(size), FormatSize(block), ranks);
    return std::nullopt;
  }
  // The parts lie end to end without overlap. In the 341 MiB example, rank 2 starts 682 MiB after
  // the region's start. As a part is a multiple of the block size, each start has the same
  // alignment to blocks as the region itself.
  mine.region_start = plan.region_start + static_cast<uint64_t>(rank) * part;
  mine.region_size = part;
  return mine;
}

// Counts samples in buckets that split each power of two into equal steps. Percentiles of separate
// ranks cannot be combined, but these counts can be added, and their size does not grow with the
// number of samples. Zero and anything below the lowest octave go into the first bucket, anything
// beyond the highest octave into the last.
std::vector<uint64_t> LatencyBuckets(const std::vector<double>& samples) {
  std::vector<uint64_t> buckets(kLatencyBuckets);
  for (const double sample : samples) {
    int exponent = 0;
    // sample = fraction x 2^exponent with fraction in [0.5, 1).
    const double fraction = std::frexp(sample, &exponent);
    // The fraction starts at 0.5, so the power of two at or below the sample is 2^(exponent - 1).
    // For 12, frexp gives 0.75 and 4, and the octave is the one that starts at 8.
    const int octave = exponent - 1 - kLowestOctave;
    int64_t index = 0;
    if (sample > 0 && octave >= kOctaves) {
      index = static_cast<int64_t>(kLatencyBuckets) - 1;
    } else if (sample > 0 && octave >= 0) {
      // Maps the position within the octave to a step. For 12 the position is 0.75 x 2 - 1 = 0.5,
      // which with 128 buckets per octave is step 64.
      const auto step =
          static_cast<int64_t>((fraction * 2 - 1) * kBucketsPerOctave);
      index = int64_t{octave} * kBucketsPerOctave +
              std::min<int64_t>(step, kBucketsPerOctave - 1);
    }
    ++buckets[static_cast<size_t>(index)];
  }
  return buckets;
}

// Reads percentiles back from counts laid out by LatencyBuckets. Each is the upper edge of the
// bucket that holds the wanted sample, capped so that it never exceeds max_us. With no samples the
// count stays 0, which the table shows as "-".
Percentiles BucketPercentiles(const std::vector<uint64_t>& buckets,
                              double max_us) {
  Percentiles p;
  for (const uint64_t count : buckets) p.count += count;
  if (p.count == 0) return p;
  // The upper edge of bucket i; the last one, which also takes everything
  // beyond it, reaches to the maximum.
  const auto edge = [max_us](size_t i) {
    if (i + 1 == kLatencyBuckets) return max_us;
    const int octave = static_cast<int>(i / kBucketsPerOctave);
    // The added 1 selects the upper edge. Step 64 of the octave from 8 to 16 ends at 8 x (1 +
    // 65/128) = 12.0625, and the last step ends where the next octave begins.
    const double step = static_cast<double>(i % kBucketsPerOctave + 1);
    return std::min(max_us, std::ldexp(1 + step / kBucketsPerOctave,
                                       octave + kLowestOctave));
  };
  // Nearest rank, as ComputePercentiles: rank ceil(p/100 x n) from 1.
  const auto at = [&](uint64_t per_10000) {
    // Adding 9999 makes the integer division round up. For p99 of 150 samples, 1485000 + 9999
    // divided by 10000 gives rank 149, the ceiling of 148.5.
    const uint64_t rank =
        std::max<uint64_t>(1, (per_10000 * p.count + 9999) / 10000);
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets.size(); ++i) {
      seen += buckets[i];
      if (seen >= rank) return edge(i);
    }
    return max_us;
  };
  p.p50 = at(5000);
  p.p90 = at(9000);
  p.p99 = at(9900);
  p.p999 = at(9990);
  p.p9999 = at(9999);
  p.max = max_us;
  return p;
}

// These words appear in both the table and the JSON document, so changing one changes the output
// format.
const char* EndKindName(EndKind kind) {
  switch (kind) {
    case EndKind::kLimit:
      return "limit";
    case EndKind::kFailed:
      return "failed";
    case EndKind::kCancelled:
      return "cancelled";
    case EndKind::kStopped:
      return "stopped";
  }
  // Reached for a value outside the enum, which is possible because Unpack casts a received number
  // to EndKind.
  return "unknown";
}

// Throughput is the total work divided by one common window, not the sum of the ranks' rates. Two
// ranks moving 1000 MB each, from 0 to 1 s and from 0.5 to 1.5 s, give 2000 MB in 1.5 s, or 1333
// MB/s. An empty list returns the default Aggregate.
Aggregate AggregateRanks(const std::vector<RankRun>& runs) {
  Aggregate a;
  if (runs.empty()) return a;
  a.ranks = static_cast<uint32_t>(runs.size());
  // A set, because several ranks may run on one host and it must count once.
  std::set<std::string> hosts;
  a.earliest_start = runs.front().start;
  a.latest_end = runs.front().end;
  double latest_start = runs.front().start;
  double latency_sum = 0;
  std::vector<uint64_t> buckets(kLatencyBuckets);
  for (const RankRun& run : runs) {
    hosts.insert(run.host);
    const korvane_native_result& r = run.result;
    a.bytes += r.bytes_transferred;
    a.operations += r.operations_completed;
    a.earliest_start = std::min(a.earliest_start, run.start);
    latest_start = std::max(latest_start, run.start);
    a.latest_end = std::max(a.latest_end, run.end);
    // All timed operations, including those whose samples did not fit. Minimum, mean and maximum
    // are weighted or chosen on this basis, while the buckets hold only stored samples.
    const uint64_t timed =
        r.latency_samples_stored + r.latency_samples_overflowed;
    if (timed > 0) {
      // A zero total means no earlier rank timed anything, so this rank's minimum is taken as it
      // is. The total must therefore grow only after this line.
      a.latency_min_us = a.timed_operations == 0
                             ? r.latency_min_us
                             : std::min(a.latency_min_us, r.latency_min_us);
      a.latency_max_us = std::max(a.latency_max_us, r.latency_max_us);
      // Weights each mean by its count: 1000 operations at 100 µs and 3000 at 200 µs average 175
      // µs, not 150.
      latency_sum += static_cast<double>(timed) * r.latency_mean_us;
      a.timed_operations += timed;
    }
    for (size_t i = 0; i < std::min(buckets.size(), run.buckets.size()); ++i) {
      buckets[i] += run.buckets[i];
    }
    a.failed += run.kind == EndKind::kFailed;
    a.cancelled += run.kind == EndKind::kCancelled;
    a.stopped += run.kind == EndKind::kStopped;
  }
  a.hosts = static_cast<uint32_t>(hosts.size());
  a.start_skew_seconds = latest_start - a.earliest_start;
  // A run that fails before calling the library ends before the barrier, yet its start is the time
  // the barrier was left. If that holds for every rank, the difference is negative; it becomes 0
  // and the rates below are not computed.
  a.window_seconds = std::max(0.0, a.latest_end - a.earliest_start);
  if (a.window_seconds > 0) {
    a.megabytes_per_second =
        static_cast<double>(a.bytes) / a.window_seconds / 1e6;
    a.iops = static_cast<double>(a.operations) / a.window_seconds;
  }
  if (a.timed_operations > 0) {
    a.latency_mean_us = latency_sum / static_cast<double>(a.timed_operations);
  }
  // Comes after the loop because the percentiles are capped at the final maximum over all ranks.
  a.percentiles = BucketPercentiles(buckets, a.latency_max_us);
  return a;
}

// Prints one row per test. A report with exactly one test also gets a row for each rank, the
// latency line and the totals.
std::string FormatMpiTable(const MpiReport& report) {
  uint32_t ranks = 0;
  uint32_t hosts = 0;
  if (!report.tests.empty()) {
    ranks = report.tests.front().aggregate.ranks;
    hosts = report.tests.front().aggregate.hosts;
  }
  std::string text = fmt::format(
      "korvane-mpi: {} on {}, {}{} | clocks related to rank 0 within {:.1f} "
      "µs\n{}\n",
      Plural(ranks, "rank"), Plural(hosts, "host"), report.layout,
      report.options.stonewall ? ", stonewall" : "",
      report.clock.uncertainty_seconds * 1e6, report.header);
  size_t width = 4;
  for (const MpiTest& test : report.tests) {
    if (HasFigures(test)) width = std::max(width, TestLabel(test).size());
  }
  const bool single = report.tests.size() == 1;
  if (single) {
    for (const RankRun& run : report.tests.front().ranks) {
      width = std::max(width, fmt::format("  rank {}", run.rank).size());
    }
  }
  // The passes of each test, in order; a test's row shows its best pass.
  std::vector<std::vector<const MpiTest*>> groups;
  for (const MpiTest& test : report.tests) {
    // Comparing with the last group is enough, since Job finishes all passes of a test before it
    // starts the next. The groups point into report.tests, which must outlive them.
    if (groups.empty() || groups.back().front()->test != test.test) {
      groups.emplace_back();
    }
    groups.back().push_back(&test);
  }
  const bool several = std::any_of(groups.begin(), groups.end(),
                                   [](const auto& g) { return g.size() > 1; });
  text +=
      fmt::format("{:<{}}  {:>10}  {:>10}  {:>10}  {:>10}  {:>10}{}{}\n",
                  "test", width, "MB/s", "IOPS", "mean µs", "p99 µs", "skew µs",
                  several ? "  median MB/s" : "", single ? "  host ended" : "");
  for (const std::vector<const MpiTest*>& passes : groups) {
    const MpiTest* best = nullptr;
    std::vector<double> rates;
    for (const MpiTest* pass : passes) {
      const Aggregate& a = pass->aggregate;
      // Passes with a failed or cancelled rank count neither for the best nor for the median.
      // Passes cut short by the stonewall do count.
      if (a.failed > 0 || a.cancelled > 0) continue;
      rates.push_back(a.megabytes_per_second);
      if (best == nullptr ||
          a.megabytes_per_second > best->aggregate.megabytes_per_second) {
        best = pass;
      }
    }
    // No pass ran through, so the last one stands in and its label tells how it ended.
    if (best == nullptr) best = passes.back();
    const MpiTest& test = *best;
    if (!HasFigures(test)) continue;
    const Aggregate& a = test.aggregate;
    text +=
        fmt::format("{:<{}}  {:>10.1f}  {:>10.0f}  {:>10}  {:>10}  {:>10.1f}",
                    TestLabel(test), width, a.megabytes_per_second, a.iops,
                    LatencyCell(a.timed_operations > 0, a.latency_mean_us),
                    LatencyCell(a.percentiles.count > 0, a.percentiles.p99),
                    a.start_skew_seconds * 1e6);
    if (several) {
      // The median covers the same passes the best was chosen from, and has no value when there
      // were none.
      text += rates.empty() ? fmt::format("  {:>11}", "-")
                            : fmt::format("  {:>11.1f}", Median(rates));
    }
    text += "\n";
    if (!single) continue;
    for (const RankRun& run : test.ranks) {
      const korvane_native_result& r = run.result;
      const Percentiles& p = run.percentiles;
      // These rates come from the rank's own result, not from the common window, so they need not
      // add up to the aggregate row. The skew column is the rank's start after the earliest one.
      text += fmt::format(
          "{:<{}}  {:>10.1f}  {:>10.0f}  {:>10}  {:>10}  {:>10.1f}  {} {}\n",
          fmt::format("  rank {}", run.rank), width, r.megabytes_per_second,
          r.iops,
          LatencyCell(
              r.latency_samples_stored + r.latency_samples_overflowed > 0,
              r.latency_mean_us),
          LatencyCell(p.count > 0, p.p99), (run.start - a.earliest_start) * 1e6,
          run.host, EndKindName(run.kind));
    }
    const Percentiles& p = a.percentiles;
    if (a.timed_operations > 0 && p.count > 0) {
      text += fmt::format(
          "latency µs, min/mean/max of {} timed I/Os, percentiles from {} "
          "samples: min {}  p50 {}  p90 {}  p99 {}  p99.9 {}  p99.99 {}  "
          "max {}\n",
          a.timed_operations, p.count, FormatMicros(a.latency_min_us),
          FormatMicros(p.p50), FormatMicros(p.p90), FormatMicros(p.p99),
          FormatMicros(p.p999), FormatMicros(p.p9999),
          FormatMicros(a.latency_max_us));
    }
    text += fmt::format(
        "{} bytes in {} I/Os over {:.3f} s, from the earliest start to the "
        "latest end\n",
        a.bytes, a.operations, a.window_seconds);
  }
  if (report.cancelled) {
    text += "cancelled: the figures cover what was measured until then\n";
  }
  return text;
}

// Extends the document from BuildJson, taken by value, and sets its "mpi", "cancelled" and "runs"
// keys, replacing values already there.
ordered_json BuildMpiJson(const MpiReport& report, ordered_json base) {
  ordered_json runs = ordered_json::array();
  for (const MpiTest& test : report.tests) {
    const Aggregate& a = test.aggregate;
    ordered_json aggregate = {
        {"ranks", a.ranks},
        {"hosts", a.hosts},
        {"bytes_transferred", a.bytes},
        {"operations_completed", a.operations},
        {"window_seconds", a.window_seconds},
        {"start_skew_seconds", a.start_skew_seconds},
        {"megabytes_per_second", a.megabytes_per_second},
        {"iops", a.iops},
        {"latency_timed_operations", a.timed_operations},
        {"latency_min_us", a.latency_min_us},
        {"latency_mean_us", a.latency_mean_us},
        {"latency_max_us", a.latency_max_us},
        {"latency_percentiles_us",
         PercentilesJson(a.percentiles, a.timed_operations,
                         test.sample_interval)},
        {"failed_ranks", a.failed},
        {"cancelled_ranks", a.cancelled},
        {"stopped_ranks", a.stopped},
    };
    ordered_json ranks = ordered_json::array();
    for (const RankRun& run : test.ranks) {
      ordered_json entry = {
          {"rank", run.rank},
          {"host", run.host},
          {"start_seconds", Since(run.start, a)},
          {"end_seconds", Since(run.end, a)},
          {"ended", EndKindName(run.kind)},
      };
      // Pack sends a failure text only for a failed rank, so the key is absent for the others.
      if (!run.failure.empty()) entry["failure"] = run.failure;
      entry["run"] = run.detail;
      ranks.push_back(std::move(entry));
    }
    runs.push_back({{"name", test.name},
                    {"test", test.test},
                    {"pass", test.pass},
                    {"aggregate", std::move(aggregate)},
                    {"ranks", std::move(ranks)}});
  }
  // The texts describe how EstimateClockOffset and the buckets work and must change with them. A
  // bucket 1/128 of a power of two wide spans at most 0.78% of its lower edge, hence the 0.8%.
  base["mpi"] = {
      {"layout", report.layout},
      {"shared", report.options.shared},
      {"stonewall", report.options.stonewall},
      {"clock",
       "each rank's clock related to rank 0's by ping-pong, the shortest of "
       "several round trips"},
      {"clock_uncertainty_seconds", report.clock.uncertainty_seconds},
      {"percentiles",
       "from every rank's stored samples merged in buckets 1/128 of a power "
       "of two wide; each is its bucket's upper edge, at most 0.8% above"},
  };
  base["cancelled"] = report.cancelled;
  base["runs"] = std::move(runs);
  return base;
}

// The result is the other clock minus rank 0's, so subtracting it brings a time onto rank 0's
// clock. The other clock was read somewhere between t0 and t1; assuming the middle is wrong by at
// most half the round trip. With t0 = 100, tr = 250 and t1 = 104, the offset is 148 and the
// uncertainty 2.
ClockOffset EstimateClockOffset(const std::vector<ClockSample>& samples) {
  ClockOffset best;
  bool found = false;
  for (const ClockSample& sample : samples) {
    const double half = (sample.t1 - sample.t0) / 2;
    // Keeps the shortest round trip, the earlier one on a tie. The flag lets the first sample in
    // whatever the default uncertainty is.
    if (found && half >= best.uncertainty) continue;
    best.offset = sample.tr - (sample.t0 + sample.t1) / 2;
    best.uncertainty = half;
    found = true;
  }
  return best;
}

}  // namespace kni::cli::mpi
