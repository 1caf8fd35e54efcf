// korvane-mpi's parts without MPI: each rank's share of the target, the
// aggregate of the ranks' figures, the clock offsets and the presentations.
#include "ranks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

namespace kni::cli::mpi {
namespace {

// Checks, in one process, how a target is divided among ranks and how their figures are merged and
// shown. FileOf and FilePlan build the inputs that PlanForRank turns into one rank's plan or a
// refusal. Rank builds the figures of one rank, ThreeRanks a fixed set of them, and
// SingleRunReport wraps that set with its aggregate for the JSON and the table. The numbers
// expected in those tests therefore depend on the values in ThreeRanks.
TEST(RanksTest, SubstituteRank) {
  // Each %r becomes the rank, and %% becomes one percent sign. The pair is used up first, so
  // "100%%r" gives "100%r" and not "100%1". A percent sign before another character or at the end
  // stays as it is.
  const struct {
    const char* path;
    int rank;
    const char* expected;
  } cases[] = {
      {"data.bin", 3, "data.bin"},
      {"f%r.bin", 3, "f3.bin"},
      {"/mnt/%r/f%r", 12, "/mnt/12/f12"},
      {"100%%r", 1, "100%r"},
      {"%x%", 1, "%x%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubstituteRank(c.path, c.rank), c.expected) << c.path;
  }
  EXPECT_TRUE(HasRankPattern("f%r"));
  // The text holds the characters %r, but they follow an escape, so a plain search for "%r" would
  // give the wrong answer here.
  EXPECT_FALSE(HasRankPattern("f%%r"));
}

TEST(RanksTest, ExtractMpiOptionsLeavesTheRestToKorvane) {
  std::vector<std::string> args = {"korvane-mpi", "run",  "--shared", "f",
                                   "--stonewall", "--qd", "4"};
  const MpiOptions options = ExtractMpiOptions(&args);
  EXPECT_TRUE(options.shared);
  EXPECT_TRUE(options.stonewall);
  // The options are taken out of the caller's vector and the order of the rest is kept. "f"
  // survives although it follows --shared, because --shared takes no value.
  EXPECT_EQ(args,
            (std::vector<std::string>{"korvane-mpi", "run", "f", "--qd", "4"}));
}

TargetInfo FileOf(uint64_t size) {
  TargetInfo target;
  target.path = "shared.bin";
  target.kind = TargetKind::kRegularFile;
  target.size = size;
  return target;
}

// The block size of 4096 is the unit in which the tests below count file sizes, and 7 is the base
// from which the seed of each rank is derived.
RunPlan FilePlan(const std::string& path) {
  RunPlan plan;
  plan.target = path;
  plan.block_size = 4096;
  plan.seed = 7;
  return plan;
}

TEST(RanksTest, SharedFileIsCutIntoEqualPartsOfWholeBlocks) {
  // 10 blocks and a half over 3 ranks: 3 blocks each from byte 8192 on,
  // the rest unused.
  RunPlan plan = FilePlan("shared.bin");
  plan.region_start = 8192;
  const TargetInfo target = FileOf(8192 + 10 * 4096 + 2048);
  for (int rank = 0; rank < 3; ++rank) {
    std::string error;
    const std::optional<RunPlan> mine =
        PlanForRank(plan, {.shared = true}, target, rank, 3, &error);
    ASSERT_TRUE(mine) << error;
    EXPECT_EQ(mine->target, "shared.bin");
    // The parts adjoin without overlap: 3 blocks are 12288 bytes, so the ranks start at 8192,
    // 20480 and 32768. The last part ends at 45056, before the tenth block.
    EXPECT_EQ(mine->region_start, 8192u + rank * 3 * 4096u);
    EXPECT_EQ(mine->region_size, 3 * 4096u);
    EXPECT_EQ(mine->seed, RankSeed(7, rank));
  }
  // The loop computes its expected seed with RankSeed too, so it would pass even if the rank were
  // ignored. This line checks that two ranks get different seeds.
  EXPECT_NE(RankSeed(7, 0), RankSeed(7, 1));

  // With random offsets every rank draws from the whole region.
  plan.pattern = OffsetPattern::kRandom;
  std::string error;
  const std::optional<RunPlan> random =
      PlanForRank(plan, {.shared = true}, target, 2, 3, &error);
  ASSERT_TRUE(random) << error;
  EXPECT_EQ(random->region_start, 8192u);
  // A size of 0 means no cut was made: rank 2 keeps the start of the plan and is not moved to a
  // third of its own.
  EXPECT_EQ(random->region_size, 0u);
}

TEST(RanksTest, FilePerRankAndRefusedLayouts) {
  std::string error;
  const std::optional<RunPlan> mine =
      PlanForRank(FilePlan("/data/f%r"), {}, FileOf(1 << 20), 2, 3, &error);
  ASSERT_TRUE(mine) << error;
  // The path comes from the plan, not from the TargetInfo, whose path is "shared.bin" here. With a
  // file to itself, a rank needs no cut either.
  EXPECT_EQ(mine->target, "/data/f2");
  EXPECT_EQ(mine->region_size, 0u);

  RunPlan null_plan;
  null_plan.null_target = true;
  const struct {
    RunPlan plan;
    MpiOptions options;
    uint64_t size;
    // A fragment of the message, so the rest of the wording may change without breaking the test.
    const char* message;
  } refused[] = {
      {FilePlan("one.bin"), {}, 1 << 20, "put %r in the path"},
      {FilePlan("f%r"), {.shared = true}, 1 << 20, "has %r in it"},
      {FilePlan("one.bin"), {.shared = true}, 2 * 4096, "fewer blocks"},
      {null_plan, {.shared = true}, 0, "needs a target file"},
  };
  // Each case is planned for rank 0 of 3. The third has 2 blocks for 3 ranks, which would leave
  // less than one whole block each.
  for (const auto& c : refused) {
    std::string message;
    EXPECT_FALSE(
        PlanForRank(c.plan, c.options, FileOf(c.size), 0, 3, &message));
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  // One rank may use one file without either.
  EXPECT_TRUE(
      PlanForRank(FilePlan("one.bin"), {}, FileOf(1 << 20), 0, 1, &error));
}

// The minimum, mean and maximum are passed in and not worked out from the samples, because they
// cover all timed operations while the samples may be only some of them.
RankRun Rank(int rank, double start, double end, uint64_t bytes, uint64_t timed,
             double min, double mean, double max, std::vector<double> samples,
             EndKind kind = EndKind::kLimit) {
  RankRun run;
  run.rank = rank;
  run.host.assign(1, rank < 2 ? 'a' : 'b');
  run.start = start;
  run.end = end;
  run.kind = kind;
  run.result.bytes_transferred = bytes;
  // Assumes blocks of 4096 bytes, so callers pass byte counts that are multiples of it.
  run.result.operations_completed = bytes / 4096;
  run.result.latency_samples_stored = samples.size();
  // timed must be at least the number of samples, or the unsigned subtraction wraps. Rank 1 below
  // has 12 timed and 3 stored, so 9 overflowed.
  run.result.latency_samples_overflowed = timed - samples.size();
  run.result.latency_min_us = min;
  run.result.latency_mean_us = mean;
  run.result.latency_max_us = max;
  run.percentiles = ComputePercentiles(samples);
  run.buckets = LatencyBuckets(samples);
  return run;
}

// No single rank covers the whole window: rank 0 starts first, at 10.0, and rank 1 ends last, at
// 13.0.
std::vector<RankRun> ThreeRanks() {
  return {
      Rank(0, 10.0, 12.0, 4096 * 1000, 4, 5, 10, 20, {5, 20}),
      Rank(1, 10.5, 13.0, 4096 * 3000, 12, 2, 20, 90, {2, 8, 90},
           EndKind::kStopped),
      // A rank that timed nothing leaves min, mean and max alone.
      Rank(2, 10.25, 12.5, 4096 * 2000, 0, 0, 0, 0, {}),
  };
}

TEST(RanksTest, AggregateSumsTheRanksOverTheCommonWindow) {
  const Aggregate a = AggregateRanks(ThreeRanks());
  EXPECT_EQ(a.ranks, 3u);
  EXPECT_EQ(a.hosts, 2u);
  EXPECT_EQ(a.bytes, 4096u * 6000);
  EXPECT_EQ(a.operations, 6000u);
  EXPECT_DOUBLE_EQ(a.earliest_start, 10.0);
  EXPECT_DOUBLE_EQ(a.latest_end, 13.0);
  EXPECT_DOUBLE_EQ(a.window_seconds, 3.0);
  EXPECT_DOUBLE_EQ(a.start_skew_seconds, 0.5);
  // The sum is divided by the common window of 3 s, which is longer than the 2, 2.5 and 2.25 s of
  // the single ranks. That gives 8.192 MB/s; adding up the ranks' own rates would give more.
  EXPECT_DOUBLE_EQ(a.megabytes_per_second, 4096.0 * 6000 / 3 / 1e6);
  EXPECT_DOUBLE_EQ(a.iops, 2000);
  EXPECT_EQ(a.timed_operations, 16u);
  EXPECT_DOUBLE_EQ(a.latency_min_us, 2);
  // Each mean is weighted by its timed operations: 280 / 16 = 17.5. A plain average of 10 and 20
  // would give 15.
  EXPECT_DOUBLE_EQ(a.latency_mean_us, (4 * 10 + 12 * 20) / 16.0);
  EXPECT_DOUBLE_EQ(a.latency_max_us, 90);
  // Percentiles of the five merged samples 2, 5, 8, 20, 90: the median
  // is 8, given as the upper edge of its bucket.
  EXPECT_EQ(a.percentiles.count, 5u);
  EXPECT_GE(a.percentiles.p50, 8);
  EXPECT_LE(a.percentiles.p50, 8 * (1 + 1.0 / kBucketsPerOctave));
  EXPECT_DOUBLE_EQ(a.percentiles.p9999, 90);  // never above the maximum
  EXPECT_DOUBLE_EQ(a.percentiles.max, 90);
  EXPECT_EQ(a.stopped, 1u);
  EXPECT_EQ(a.failed + a.cancelled, 0u);
}

TEST(RanksTest, BucketedPercentilesStayWithinABucketOfTheExactOnes) {
  // A million latencies spread over six powers of ten, zero and huge ones
  // included, in two halves as two ranks would send them.
  std::vector<double> first;
  std::vector<double> second;
  // A fixed, nonzero start makes the xorshift sequence the same on every run; from zero it would
  // yield only zeros.
  uint64_t state = 88172645463325252ull;
  for (int i = 0; i < 1'000'000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The exponent runs from -1 to just under 5, so the values run from 0.1 to just under 100,000.
    const double value =
        std::pow(10.0, static_cast<double>(state % 6'000'000) / 1e6 - 1);
    (i % 2 == 0 ? first : second).push_back(value);
  }
  first.push_back(0);
  second.push_back(1e12);
  std::vector<uint64_t> merged = LatencyBuckets(first);
  const std::vector<uint64_t> more = LatencyBuckets(second);
  // Merging is plain addition per bucket, which works because both vectors have the same buckets
  // in the same order.
  for (size_t i = 0; i < merged.size(); ++i) merged[i] += more[i];
  std::vector<double> all = first;
  all.insert(all.end(), second.begin(), second.end());
  const Percentiles exact = ComputePercentiles(all);
  // Buckets hold only counts, so the exact maximum has to be handed in.
  const Percentiles bucketed = BucketPercentiles(merged, exact.max);
  EXPECT_EQ(bucketed.count, exact.count);
  const std::pair<double, double> figures[] = {{exact.p50, bucketed.p50},
                                               {exact.p90, bucketed.p90},
                                               {exact.p99, bucketed.p99},
                                               {exact.p999, bucketed.p999},
                                               {exact.p9999, bucketed.p9999}};
  for (const auto& [want, got] : figures) {
    // A percentile is reported as the upper edge of its bucket, so it may exceed the exact figure
    // by up to one bucket's width but not fall below it.
    EXPECT_GE(got, want);
    EXPECT_LE(got, want * (1 + 1.0 / kBucketsPerOctave)) << want;
  }
  EXPECT_EQ(bucketed.max, exact.max);
}

TEST(RanksTest, ClockOffsetComesFromTheShortestRoundTrip) {
  // The rank's clock runs 100 s ahead; the second sample's round trip is
  // the shortest.
  const ClockOffset clock = EstimateClockOffset({
      {.t0 = 1.0, .tr = 101.004, .t1 = 1.010},
      {.t0 = 2.0, .tr = 102.001, .t1 = 2.002},
      {.t0 = 3.0, .tr = 103.0, .t1 = 3.006},
  });
  // The offset is the rank's time less the midpoint of the round trip: 102.001 - 2.001 = 100. Half
  // the trip of 0.002 s is the uncertainty. The other samples give 99.999 and 99.997, so averaging
  // would miss the tolerance.
  EXPECT_NEAR(clock.offset, 100.0, 1e-9);
  EXPECT_NEAR(clock.uncertainty, 0.001, 1e-9);
}

MpiReport SingleRunReport() {
  MpiReport report;
  report.header = "korvane 1.7.0 | machine: a";
  report.layout = "a file per rank";
  report.options.stonewall = true;
  MpiTest& test = report.tests.emplace_back();
  test.name = "seq 4KiB QD1 read";
  test.ranks = ThreeRanks();
  // Only rank 0 gets a detail object; the JSON shows it under "run" in that rank's entry.
  test.ranks[0].detail = {{"name", test.name}};
  test.aggregate = AggregateRanks(test.ranks);
  return report;
}

TEST(RanksTest, JsonHasTheAggregateAndEveryRank) {
  const nlohmann::ordered_json document = BuildMpiJson(
      SingleRunReport(), {{"korvane", {{"version", "x"}}}, {"runs", {}}});
  EXPECT_EQ(document["korvane"]["version"], "x");
  EXPECT_EQ(document["mpi"]["layout"], "a file per rank");
  EXPECT_TRUE(document["mpi"]["stonewall"].get<bool>());
  ASSERT_EQ(document["runs"].size(), 1u);
  const auto& run = document["runs"][0];
  EXPECT_EQ(run["aggregate"]["bytes_transferred"], 4096u * 6000);
  EXPECT_EQ(run["aggregate"]["latency_percentiles_us"]["count"], 5u);
  ASSERT_EQ(run["ranks"].size(), 3u);
  EXPECT_EQ(run["ranks"][1]["ended"], "stopped");
  // Times count from the earliest start.
  EXPECT_DOUBLE_EQ(run["ranks"][1]["start_seconds"].get<double>(), 0.5);
  // Counted from rank 0's start, 13.0 - 10.0 = 3.0, and not the 2.5 s that rank 1 itself ran.
  EXPECT_DOUBLE_EQ(run["ranks"][1]["end_seconds"].get<double>(), 3.0);
  EXPECT_EQ(run["ranks"][0]["run"]["name"], "seq 4KiB QD1 read");
}

TEST(RanksTest, TableHasTheAggregateRowAndOneRowPerRank) {
  const std::string table = FormatMpiTable(SingleRunReport());
  for (const char* text :
       {"3 ranks on 2 hosts, a file per rank, stonewall",
        "korvane 1.7.0 | machine: a", "seq 4KiB QD1 read (stonewall)",
        "  rank 0", "  rank 2", "24576000 bytes in 6000 I/Os over 3.000 s",
        "min/mean/max of 16 timed I/Os, percentiles from 5 samples"}) {
    EXPECT_NE(table.find(text), std::string::npos) << text << "\n" << table;
  }
}

TEST(RanksTest, TableShowsEachTestsBestPassAndTheMedian) {
  MpiReport report;
  report.layout = "a scratch file per rank";
  // The best pass is neither first nor last and the median is not the middle one, so choosing by
  // position would fail.
  for (const double seconds : {4.0, 2.0, 3.0}) {
    MpiTest& pass = report.tests.emplace_back();
    pass.name = "seq 1MiB QD8 read";
    pass.pass = static_cast<uint32_t>(report.tests.size() - 1);
    pass.ranks = {Rank(0, 0, seconds, 4096 * 1000, 0, 0, 0, 0, {})};
    pass.aggregate = AggregateRanks(pass.ranks);
  }
  const std::string table = FormatMpiTable(report);
  // The best pass took 2 s; the median pass 3 s.
  const double best = 4096.0 * 1000 / 2 / 1e6;
  const double median = 4096.0 * 1000 / 3 / 1e6;
  EXPECT_NE(table.find("median MB/s"), std::string::npos) << table;
  EXPECT_NE(table.find(fmt::format("{:.1f}", best)), std::string::npos)
      << table;
  EXPECT_NE(table.find(fmt::format("{:.1f}", median)), std::string::npos)
      << table;
  // The first and the last occurrence are at different places if the name is printed more than
  // once.
  EXPECT_EQ(table.find("seq 1MiB QD8 read"),
            table.rfind("seq 1MiB QD8 read"));  // one row
}

}  // namespace
}  // namespace kni::cli::mpi
