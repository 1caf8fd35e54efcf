// What korvane-mpi adds to the host's plans and figures, as pure functions
// without MPI: each rank's share of the target, the figures of every rank in
// one clock, their aggregate, and the table and JSON document of rank 0.
#ifndef KORVANE_CLI_MPI_RANKS_H_
#define KORVANE_CLI_MPI_RANKS_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_native_io.h"
#include "plan.h"
#include "stats.h"
#include "target.h"

namespace kni::cli::mpi {

// The options korvane-mpi takes besides those of korvane.
struct MpiOptions {
  bool shared = false;     // one shared file, a region part for each rank
  bool stonewall = false;  // the first rank at its limit ends every run
};

// Takes --shared and --stonewall out of the arguments (after the program
// name), so that the rest goes to korvane's own parser unchanged.
MpiOptions ExtractMpiOptions(std::vector<std::string>* args);

// The lines korvane-mpi's help adds in front of korvane's.
std::string MpiHelp();

// The path with every "%r" replaced by the rank's number and every "%%" by
// one "%". Other text is kept as it is.
std::string SubstituteRank(std::string_view path, int rank);

bool HasRankPattern(std::string_view path);

// The seed of a rank: the plan's seed moved by the rank, so that ranks draw
// different random offsets and write different payloads.
uint64_t RankSeed(uint64_t seed, int rank);

// The plan one rank runs: its own target path, its own seed and, with
// --shared and sequential offsets, its part of the region (the region cut
// into `ranks` equal parts of whole blocks, rank r taking part r). target is
// what the host found at the rank's path; ignored for the null target.
// Fails with a message when the parts would hold no whole block, or when
// several ranks would share one target without --shared.
std::optional<RunPlan> PlanForRank(const RunPlan& plan,
                                   const MpiOptions& options,
                                   const TargetInfo& target, int rank,
                                   int ranks, std::string* error);

// Latencies counted in fixed buckets, so that every rank's samples merge
// into one distribution of bounded size: 128 buckets to each power of two
// of microseconds from 2^-10 (about a nanosecond) to 2^30 (about 18
// minutes), the first and the last also taking everything beyond them.
inline constexpr int kBucketsPerOctave = 128;
inline constexpr int kLowestOctave = -10;
inline constexpr int kOctaves = 40;
inline constexpr size_t kLatencyBuckets = size_t{kBucketsPerOctave} * kOctaves;

// One count per bucket, kLatencyBuckets of them.
std::vector<uint64_t> LatencyBuckets(const std::vector<double>& samples);

// The nearest-rank percentiles of the bucketed samples: each figure is the
// upper edge of the bucket that holds it, at most 1/128 above the sample,
// and never more than max_us (the largest latency measured, from the
// results); max is max_us.
Percentiles BucketPercentiles(const std::vector<uint64_t>& buckets,
                              double max_us);

// How a rank's run ended, as it tells the other ranks.
enum class EndKind : uint32_t {
  kLimit = 0,      // the run reached its limit
  kFailed = 1,     // the run or its preparation failed
  kCancelled = 2,  // cancelled on this rank (Ctrl-C, SIGTERM)
  kStopped = 3,    // cancelled because another rank ended the run
};

const char* EndKindName(EndKind kind);

// One rank's run as rank 0 sees it. The times are seconds in rank 0's
// clock.
struct RankRun {
  int rank = 0;
  std::string host;
  double start = 0;  // just before the rank's run began
  double end = 0;    // just after it returned
  EndKind kind = EndKind::kLimit;
  korvane_native_result result{};  // zero when the library was not called
  std::string failure;             // what failed, for kFailed
  std::vector<uint64_t> buckets;   // its stored samples, as LatencyBuckets
  Percentiles percentiles;         // of those samples, as the rank found
  nlohmann::ordered_json detail;   // the rank's own record, as korvane's
};

// The figures of all ranks together. Throughput counts the bytes of every
// rank over the common window from the earliest start to the latest end.
// Latency min, mean and max are merged exactly from the ranks' results (the
// mean weighted by the I/Os each rank timed); percentiles come from every
// rank's stored samples, merged in the fixed buckets.
struct Aggregate {
  uint32_t ranks = 0;
  uint32_t hosts = 0;
  uint64_t bytes = 0;
  uint64_t operations = 0;
  double earliest_start = 0;
  double latest_end = 0;
  double window_seconds = 0;
  double start_skew_seconds = 0;  // latest start minus earliest start
  double megabytes_per_second = 0;
  double iops = 0;
  uint64_t timed_operations = 0;  // I/Os whose latency was measured
  double latency_min_us = 0;
  double latency_mean_us = 0;
  double latency_max_us = 0;
  Percentiles percentiles;
  uint32_t failed = 0;
  uint32_t cancelled = 0;
  uint32_t stopped = 0;
};

Aggregate AggregateRanks(const std::vector<RankRun>& runs);

// One test across the ranks: its label and every rank's run, in rank order.
struct MpiTest {
  std::string name;
  uint32_t test = 0;             // the suite's test, 0 for a single run
  uint32_t pass = 0;             // the pass of that test, from 0
  uint32_t sample_interval = 1;  // every how many I/Os a worker timed
  std::vector<RankRun> ranks;
  Aggregate aggregate;
};

// How the ranks' clocks were related to rank 0's.
struct ClockSync {
  double uncertainty_seconds = 0;  // the largest half round trip used
};

struct MpiReport {
  std::string header;  // korvane's header line of rank 0
  std::string layout;  // "file per rank", "one shared file", "null target"
  MpiOptions options;
  ClockSync clock;
  std::vector<MpiTest> tests;
  bool cancelled = false;
};

// The table: one line naming the ranks and the header, then one row per
// test with the aggregate MB/s, IOPS, mean and p99 latency and the start
// skew, from its best pass (by MB/s) with the median MB/s of its passes when
// there are several; a single run adds a row per rank and its latency
// percentiles.
std::string FormatMpiTable(const MpiReport& report);

// The JSON document: korvane's document (base) with every run replaced by
// the test's "aggregate" record and its "ranks" array, and an "mpi" record.
nlohmann::ordered_json BuildMpiJson(const MpiReport& report,
                                    nlohmann::ordered_json base);

// One rank's clock against rank 0's from ping-pong samples: rank 0 sent at
// t0 and received the answer at t1, which the rank stamped with its own
// clock's tr. The offset (the rank's clock minus rank 0's) comes from the
// sample with the shortest round trip, whose half is the uncertainty.
struct ClockSample {
  double t0 = 0;
  double tr = 0;
  double t1 = 0;
};
struct ClockOffset {
  double offset = 0;
  double uncertainty = 0;
};
ClockOffset EstimateClockOffset(const std::vector<ClockSample>& samples);

}  // namespace kni::cli::mpi

#endif  // KORVANE_CLI_MPI_RANKS_H_
