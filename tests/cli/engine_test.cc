// From plan to configuration and offset ring, and real runs through the
// shared library: the null target, a scratch file, and cancellation.
#include "engine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/files.h"

namespace kni::cli {
namespace {

// Tests how a RunPlan and a TargetInfo become a configuration, an offset ring and recorder sizes,
// and then what real runs make of such plans. The first tests compute only: they pass hand-made
// plans and targets to BuildRunSetup, ExpectedIos, SizeRecorders and their helpers, and compare
// the results with numbers worked out from block size, file size and limits. The EngineTest cases
// give plans to Engine::Run and check the record's counts against the plan and against each other.
// FileTarget and Plan supply the starting values, and each test changes just the fields it is
// about.
TargetInfo FileTarget(uint64_t size, uint32_t alignment = 0) {
  TargetInfo target;
  target.path = "/data/file.bin";
  target.kind = TargetKind::kRegularFile;
  target.size = size;
  target.direct_alignment = alignment;
  return target;
}

// The plan is limited by time, one second as both minimum and maximum. A test that wants a run
// bounded by bytes or by an I/O count has to set both seconds to zero itself.
RunPlan Plan(OffsetPattern pattern, uint32_t block, uint32_t depth,
             uint32_t workers = 1) {
  RunPlan plan;
  plan.target = "/data/file.bin";
  plan.pattern = pattern;
  plan.block_size = block;
  plan.queue_depth = depth;
  plan.workers = workers;
  plan.min_seconds = plan.max_seconds = 1;
  return plan;
}

// A refused plan is recorded as a failure with the builder's message, and the test goes on with an
// empty RunSetup, because a gtest ASSERT cannot be used in a function that returns a value.
// Callers therefore assert the size of offsets or notices before they index them.
RunSetup BuildOrFail(const RunPlan& plan, const TargetInfo& target) {
  std::string error;
  std::optional<RunSetup> setup = BuildRunSetup(plan, target, &error);
  EXPECT_TRUE(setup.has_value()) << error;
  return setup.value_or(RunSetup{});
}

TEST(BuildRunSetupTest, SequentialRunWalksTheFileBlockByBlock) {
  // 8 MiB in blocks of 1 MiB gives eight offsets, 0 to 7 MiB, so this time-limited run gets a ring
  // that covers the file once.
  const RunSetup setup = BuildOrFail(Plan(OffsetPattern::kSequential, kMiB, 8),
                                     FileTarget(8 * kMiB));
  ASSERT_EQ(setup.offsets.size(), 8u);
  for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(setup.offsets[i], i * kMiB);
  const korvane_native_config& config = setup.config;
  EXPECT_EQ(config.struct_size, 112u);
  EXPECT_EQ(config.api_version, KORVANE_NATIVE_API_VERSION);
  // The whole flag word is compared, so an extra flag fails as well as a missing one. The plan
  // sets neither a direct mode nor a hint: these are the flags a sequential read of a file gets by
  // default.
  EXPECT_EQ(config.flags, KORVANE_FLAG_NATIVE_DIRECT_IO |
                              KORVANE_FLAG_NATIVE_SEQUENTIAL_HINT |
                              KORVANE_FLAG_NATIVE_LATENCY_SAMPLES);
  EXPECT_EQ(config.block_size, kMiB);
  EXPECT_EQ(config.queue_depth, 8u);
  EXPECT_EQ(config.worker_count, 1u);
  EXPECT_EQ(config.min_seconds, 1);
  EXPECT_EQ(config.max_seconds, 1);
  EXPECT_EQ(config.latency_sample_interval, 1u);
  // FileTarget was given no alignment, so its 0 has to turn into a usable sector size, here 512.
  EXPECT_EQ(config.logical_sector_size, 512u);
  EXPECT_EQ(config.payload_entropy_ppm, 1'000'000u);
  EXPECT_EQ(config.throughput_window_bytes, kMiB);
  EXPECT_EQ(config.random_address_base, 0u);
  EXPECT_EQ(config.random_address_span, 0u);
  EXPECT_GT(setup.latency_capacity, 0u);
  EXPECT_GT(setup.window_capacity, 0u);
  EXPECT_TRUE(setup.notices.empty());
}

TEST(BuildRunSetupTest, RandomRunDrawsFromTheWholeFile) {
  // A file that is not a whole number of blocks: the span is rounded down.
  const RunSetup setup = BuildOrFail(Plan(OffsetPattern::kRandom, 4096, 32, 2),
                                     FileTarget(kGiB + 1000));
  // A limited run: workers x queue depth, so each worker keeps its depth.
  EXPECT_EQ(setup.offsets.size(), 64u);
  const korvane_native_config& config = setup.config;
  EXPECT_EQ(config.flags & KORVANE_FLAG_NATIVE_RANDOM_OFFSETS,
            KORVANE_FLAG_NATIVE_RANDOM_OFFSETS);
  EXPECT_EQ(config.flags & KORVANE_FLAG_NATIVE_SEQUENTIAL_HINT, 0u);
  EXPECT_EQ(config.random_address_base, 0u);
  EXPECT_EQ(config.random_address_span, kGiB);
  EXPECT_EQ(config.worker_count, 2u);
}

TEST(BuildRunSetupTest, BoundedRunsGetARingOfTheirIoCount) {
  RunPlan sequential = Plan(OffsetPattern::kSequential, 4096, 4);
  sequential.io_count = 10;
  sequential.min_seconds = sequential.max_seconds = 0;
  // Ten I/Os over a file of four blocks use blocks 0 1 2 3 0 1 2 3 0 1, so index 9 is block 9 mod
  // 4 = 1, at byte 4096.
  const RunSetup wrapped = BuildOrFail(sequential, FileTarget(4 * 4096));
  ASSERT_EQ(wrapped.offsets.size(), 10u);
  EXPECT_EQ(wrapped.offsets[3], 3u * 4096);
  EXPECT_EQ(wrapped.offsets[4], 0u);  // the ring starts over the file again
  EXPECT_EQ(wrapped.offsets[9], 4096u);
  // Room for every I/O, and for workers' shares that differ a little.
  EXPECT_EQ(wrapped.latency_capacity, 10u + 64);

  RunPlan random = sequential;
  random.pattern = OffsetPattern::kRandom;
  random.io_count = 1000;
  const RunSetup drawn = BuildOrFail(random, FileTarget(4 * 4096));
  // The ring's length follows the I/O count here, not workers x queue depth, which would be 1 x 4.
  EXPECT_EQ(drawn.offsets.size(), 1000u);
  EXPECT_EQ(drawn.config.random_address_span, 4u * 4096);
}

TEST(BuildRunSetupTest, RegionLimitsTheOffsets) {
  RunPlan plan = Plan(OffsetPattern::kSequential, kMiB, 1);
  plan.region_start = 2 * kMiB;
  plan.region_size = 3 * kMiB;
  const RunSetup sequential = BuildOrFail(plan, FileTarget(16 * kMiB));
  // The region covers the bytes from 2 MiB up to, but not including, 5 MiB, which is three blocks
  // of 1 MiB.
  EXPECT_EQ(sequential.offsets,
            (std::vector<uint64_t>{2 * kMiB, 3 * kMiB, 4 * kMiB}));
  plan.pattern = OffsetPattern::kRandom;
  const RunSetup random = BuildOrFail(plan, FileTarget(16 * kMiB));
  // For random offsets the limits travel in the configuration as base and span, so both must carry
  // the region and not the file.
  EXPECT_EQ(random.config.random_address_base, 2 * kMiB);
  EXPECT_EQ(random.config.random_address_span, 3 * kMiB);
}

TEST(BuildRunSetupTest, SettingsMapOntoFlagsAndFields) {
  RunPlan plan = Plan(OffsetPattern::kSequential, 8192, 4, 3);
  plan.mode = IoMode::kWrite;
  plan.hint = AccessHint::kRandom;
  plan.direct = DirectMode::kOff;
  plan.write_through = true;
  plan.partition = Partition::kContiguous;
  plan.completion_batch = 2;
  plan.entropy_ppm = 5;
  plan.seed = 99;
  plan.latency = false;
  plan.windows = false;
  plan.min_seconds = 0;
  plan.max_seconds = 0;
  // Two and three blocks of 8192 bytes: whole numbers of blocks, so the limits pass through
  // unchanged and no notice is expected.
  plan.min_bytes = 16384;
  plan.max_bytes = 24576;
  const RunSetup setup = BuildOrFail(plan, FileTarget(kMiB, 4096));
  const korvane_native_config& config = setup.config;
  EXPECT_EQ(config.io_mode, 1u);
  // Write-through must be the only flag left. Direct I/O and latency samples are switched off, and
  // the random hint takes away the sequential hint that a sequential pattern has by default.
  EXPECT_EQ(config.flags, KORVANE_FLAG_NATIVE_WRITE_THROUGH);
  EXPECT_EQ(config.partition_mode, 1u);
  EXPECT_EQ(config.completion_batch, 2u);
  EXPECT_EQ(config.payload_entropy_ppm, 5u);
  EXPECT_EQ(config.seed, 99u);
  // Switching latency or windows off has to zero both the setting in the configuration and the
  // matching capacity.
  EXPECT_EQ(config.latency_sample_interval, 0u);
  EXPECT_EQ(config.min_bytes, 16384u);
  EXPECT_EQ(config.max_bytes, 24576u);
  EXPECT_TRUE(setup.notices.empty());
  EXPECT_EQ(config.throughput_window_bytes, 0u);
  EXPECT_EQ(config.logical_sector_size, 4096u);  // what the file reports
  EXPECT_EQ(setup.latency_capacity, 0u);
  EXPECT_EQ(setup.window_capacity, 0u);

  plan.sector_size = 16384;  // given: wins over the file's
  // Hint and pattern now disagree the other way round: an explicit sequential hint must set the
  // flag even though the offsets are random.
  plan.hint = AccessHint::kSequential;
  plan.pattern = OffsetPattern::kRandom;
  const RunSetup hinted = BuildOrFail(plan, FileTarget(kMiB, 4096));
  EXPECT_EQ(hinted.config.logical_sector_size, 16384u);
  EXPECT_NE(hinted.config.flags & KORVANE_FLAG_NATIVE_SEQUENTIAL_HINT, 0u);
}

TEST(ExpectedIosTest, FromTheCountTheBytesOrTheRate) {
  struct Case {
    const char* name;
    uint64_t count;
    uint64_t min_bytes, max_bytes;
    double min_seconds, max_seconds;
    double iops;
    double expected;
  };
  // Blocks are 4096 bytes, and 0 means no limit or an unknown rate. With maxima of 40960 bytes (10
  // I/Os) and 2 s at 1000 per second (2000 I/Os) the smaller count, 10, wins. With minima of
  // 409600 bytes (100 I/Os) and 1 s (1000 I/Os) the larger, 1000, wins. A result of 0 says that
  // the count cannot be told.
  const Case cases[] = {
      {"count", 500, 0, 0, 0, 0, 0, 500},
      {"bytes", 0, 40960, 40960, 0, 0, 0, 10},
      {"seconds at a rate", 0, 0, 0, 2, 2, 1000, 2000},
      {"seconds, rate unknown", 0, 0, 0, 2, 2, 0, 0},
      {"the first maximum ends it", 0, 0, 40960, 0, 2, 1000, 10},
      {"every minimum must be reached", 0, 409600, 0, 1, 0, 1000, 1000},
      {"nothing tells", 0, 0, 0, 0, 0, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunPlan plan = Plan(OffsetPattern::kSequential, 4096, 1);
    plan.io_count = c.count;
    plan.min_bytes = c.min_bytes;
    plan.max_bytes = c.max_bytes;
    plan.min_seconds = c.min_seconds;
    plan.max_seconds = c.max_seconds;
    EXPECT_DOUBLE_EQ(ExpectedIos(plan, c.iops), c.expected);
  }
  // Only seconds limit this plan, so its I/O count depends on a rate that nobody has measured yet.
  RunPlan timed = Plan(OffsetPattern::kSequential, 4096, 1);
  EXPECT_TRUE(NeedsCalibration(timed));
  timed.max_bytes = 4096;  // the bytes tell
  EXPECT_FALSE(NeedsCalibration(timed));
  // Still limited by time, but the rate no longer matters: the sampling interval and capacity are
  // fixed and windows are off.
  RunPlan given = Plan(OffsetPattern::kSequential, 4096, 1);
  given.latency_interval = 1;
  given.latency_capacity = 100;
  given.windows = false;  // nothing left to size
  EXPECT_FALSE(NeedsCalibration(given));
}

TEST(SizeRecordersTest, SamplesAndWindowsCoverTheWholeRun) {
  struct Case {
    const char* name;
    double expected_ios;
    uint32_t interval;  // given; 0 for the host's choice
    uint64_t capacity;
    uint64_t window_bytes;
    uint32_t want_interval;
    uint64_t want_capacity;
    uint64_t want_window_bytes;
    uint64_t want_window_capacity;
  };
  // Two workers and 4096-byte blocks throughout. In the long run, twice 40 Mi I/Os at every 20th
  // makes 4 Mi samples. The given interval of 4 yields five times as many samples as 20, yet the
  // capacity stays at the budget. For the given capacity, twice 1e6 I/Os over 1000 places makes an
  // interval of 2000; a 1 MiB window holds 256 blocks, so 3906.25 windows are expected, and four
  // times that is 15625, plus 64.
  const Case cases[] = {
      // Few I/Os: every one timed, room for four times as many plus 1024 per
      // worker; one window per block.
      {"small run", 1000, 0, 0, 0, 1, 4 * 1000 + 2 * 1024, 4096, 4 * 1000 + 64},
      // 40 Mi I/Os: every 20th timed, so that twice the expected count
      // fits the budget; windows of 10240 blocks, about 4096 of them.
      {"long run", 40.0 * (1 << 20), 0, 0, 0, 20, kLatencyBudget, 10240 * 4096,
       4 * 4096 + 64},
      // Given settings are kept; the rest fits around them.
      {"given interval", 40.0 * (1 << 20), 4, 0, 0, 4, kLatencyBudget,
       10240 * 4096, 4 * 4096 + 64},
      {"given capacity", 1e6, 0, 1000, kMiB, 2000, 1000, kMiB, 15625 + 64},
      // Nothing known: plain defaults.
      {"unknown", 0, 0, 0, 0, 1, kLatencyBudget, kMiB, 1 << 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunPlan plan = Plan(OffsetPattern::kSequential, 4096, 1, 2);
    plan.latency_interval = c.interval;
    plan.latency_capacity = c.capacity;
    plan.window_bytes = c.window_bytes;
    const RunPlan sized = SizeRecorders(plan, c.expected_ios);
    EXPECT_EQ(sized.latency_interval, c.want_interval);
    EXPECT_EQ(sized.latency_capacity, c.want_capacity);
    EXPECT_EQ(sized.window_bytes, c.want_window_bytes);
    EXPECT_EQ(sized.window_capacity, c.want_window_capacity);
  }
}

TEST(BuildRunSetupTest, ByteLimitsRoundUpToWholeBlocksWithANotice) {
  RunPlan plan = Plan(OffsetPattern::kSequential, 4096, 1);
  plan.min_seconds = plan.max_seconds = 0;
  plan.min_bytes = plan.max_bytes = 1000;
  const RunSetup setup = BuildOrFail(plan, FileTarget(kMiB, 512));
  EXPECT_EQ(setup.config.min_bytes, 4096u);
  EXPECT_EQ(setup.config.max_bytes, 4096u);
  // Both limits are rounded from 1000 to 4096 bytes, but as they are equal the user is told once.
  ASSERT_EQ(setup.notices.size(), 1u);
  EXPECT_EQ(setup.notices[0],
            "note: a byte limit of 1 kB is not a whole number of 4 KiB blocks; "
            "the run moves 4 KiB");
}

TEST(BuildRunSetupTest, NullTargetUsesAVirtualRegionWithoutDirectIo) {
  RunPlan plan = Plan(OffsetPattern::kSequential, 4096, 2);
  plan.null_target = true;
  TargetInfo target;  // kNull
  const RunSetup setup = BuildOrFail(plan, target);
  EXPECT_EQ(setup.offsets.size(), kGiB / 4096);
  EXPECT_EQ(setup.config.flags & KORVANE_FLAG_NATIVE_NULL_TARGET,
            KORVANE_FLAG_NATIVE_NULL_TARGET);
  // The plan leaves the direct mode at its default, which sets this flag for a regular file; a
  // null target has to drop it.
  EXPECT_EQ(setup.config.flags & KORVANE_FLAG_NATIVE_DIRECT_IO, 0u);
}

TEST(BuildRunSetupTest, RegionsThatDoNotFitAreRefused) {
  struct Case {
    const char* name;
    RunPlan plan;
    TargetInfo target;
    const char* message;
  };
  RunPlan start_beyond = Plan(OffsetPattern::kSequential, 4096, 1);
  start_beyond.region_start = 2 * kMiB;
  RunPlan too_long = Plan(OffsetPattern::kSequential, 4096, 1);
  // The start lies inside the 1 MiB file, but 4096 + 1 MiB ends one block beyond it, so the end
  // needs a check of its own.
  too_long.region_start = 4096;
  too_long.region_size = kMiB;
  TargetInfo fifo = FileTarget(0);
  // Size 0 means two different things: a regular file is known to be empty, while for another kind
  // of target the size is not known and the user has to give it.
  fifo.kind = TargetKind::kOther;
  const Case cases[] = {
      {"start beyond the end", start_beyond, FileTarget(kMiB), "lies beyond"},
      {"end beyond the end", too_long, FileTarget(kMiB), "ends beyond"},
      {"smaller than a block", Plan(OffsetPattern::kRandom, kMiB, 1),
       FileTarget(kMiB - 1), "holds no whole block"},
      {"empty file", Plan(OffsetPattern::kSequential, 4096, 1), FileTarget(0),
       "holds no whole block"},
      {"no size known", Plan(OffsetPattern::kSequential, 4096, 1), fifo,
       "give the region's --size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(BuildRunSetup(c.plan, c.target, &error).has_value());
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(ShouldRetryBufferedTest, OnlyARefusedDefaultDirectOpen) {
  korvane_native_result refused{};
  refused.status = KORVANE_NATIVE_OPEN_FAILED;
  // On Linux, open reports EINVAL when a file system does not support direct I/O, so a buffered
  // open may still work. After ENOENT a second attempt would fail in the same way.
  refused.os_error = EINVAL;
  korvane_native_result missing = refused;
  missing.os_error = ENOENT;
  korvane_native_result ok{};
  RunPlan by_default;
  RunPlan required;
  // Direct I/O that was asked for must not be replaced silently by buffered I/O, which would
  // measure something else.
  required.direct = DirectMode::kOn;
  EXPECT_TRUE(ShouldRetryBuffered(by_default, refused));
  EXPECT_FALSE(ShouldRetryBuffered(required, refused));
  EXPECT_FALSE(ShouldRetryBuffered(by_default, missing));
  EXPECT_FALSE(ShouldRetryBuffered(by_default, ok));
}

// gtest makes a new fixture object for each test, so a cancel requested in one test cannot reach
// the run of another.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    engine_ = Engine::Create(&error);
    // A fatal failure in SetUp keeps the test body from running, so the tests use engine_ without
    // checking it.
    ASSERT_NE(engine_, nullptr) << error;
  }

  std::unique_ptr<Engine> engine_;
  CancelSwitch cancel_;
};

TEST_F(EngineTest, NullTargetRun) {
  RunPlan plan = Plan(OffsetPattern::kSequential, 4096, 8, 2);
  plan.null_target = true;
  plan.min_seconds = plan.max_seconds = 0.05;
  const RunRecord record = engine_->Run(plan, TargetInfo{}, &cancel_, nullptr);
  ASSERT_TRUE(record.ok()) << record.result.message;
  EXPECT_EQ(record.result.worker_count, 2u);
  EXPECT_GT(record.result.operations_completed, 0u);
  EXPECT_EQ(record.result.bytes_transferred,
            record.result.operations_completed * 4096);
  ASSERT_EQ(record.workers.size(), 2u);
  EXPECT_EQ(record.workers[1].worker_index, 1u);
  // The vector holds just the samples that were stored, not the whole capacity set aside for them;
  // otherwise the percentiles would include unused entries.
  EXPECT_EQ(record.latencies.size(), record.result.latency_samples_stored);
  EXPECT_EQ(record.percentiles.count, record.latencies.size());
  EXPECT_GT(record.percentiles.count, 0u);
  EXPECT_EQ(record.windows.size(), record.result.windows_recorded);
  EXPECT_FALSE(record.windows.empty());
}

TEST_F(EngineTest, ShortRunsOnAScratchFile) {
  // Declared before the scratch file, so the directory is destroyed after the file inside it.
  const kni::testing::ScratchDir dir;
  HostFailure failure;
  const std::unique_ptr<ScratchFile> scratch =
      ScratchFile::Create(dir.path().string(), 4 * kMiB, &failure);
  ASSERT_NE(scratch, nullptr) << failure.message;
  ASSERT_EQ(scratch->Fill([] { return false; }, [](uint64_t) {}, &failure),
            FillOutcome::kDone)
      << failure.message;
  std::optional<TargetInfo> target =
      InspectTarget(scratch->path(), IoMode::kRead, false, &failure);
  ASSERT_TRUE(target.has_value()) << failure.message;

  struct Case {
    const char* name;
    OffsetPattern pattern;
    IoMode mode;
    uint32_t block;
    uint32_t depth;
  };
  const Case cases[] = {
      {"sequential read", OffsetPattern::kSequential, IoMode::kRead, 64 * kKiB,
       4},
      {"random read at depth 1", OffsetPattern::kRandom, IoMode::kRead, 4096,
       1},
      {"random write", OffsetPattern::kRandom, IoMode::kWrite, 4096, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunPlan plan = Plan(c.pattern, c.block, c.depth);
    plan.target = scratch->path();
    plan.mode = c.mode;
    plan.min_seconds = plan.max_seconds = 0;
    // At 64 KiB the 4 MiB file has 64 blocks, so the sequential case passes over it three times
    // and reads 8 more blocks.
    plan.io_count = 200;
    const RunRecord record = engine_->Run(plan, *target, &cancel_, nullptr);
    ASSERT_TRUE(record.ok()) << record.host_error << record.result.message;
    EXPECT_EQ(record.result.operations_completed, 200u);
    EXPECT_EQ(record.result.bytes_transferred, 200u * c.block);
    // Every I/O must be timed and kept: a run this small is not thinned out by the sampling
    // interval.
    EXPECT_EQ(record.percentiles.count, 200u);
    EXPECT_GT(record.percentiles.p50, 0);
    // The random writes must stay inside the file and never make it longer.
    EXPECT_EQ(std::filesystem::file_size(scratch->path()), 4 * kMiB);
  }
}

TEST_F(EngineTest, CancelSwitchEndsARunInProgress) {
  RunPlan plan = Plan(OffsetPattern::kSequential, 4096, 4);
  plan.null_target = true;
  // Far longer than the 5 s allowed below, so the test can pass only if the cancel ends the run.
  plan.min_seconds = plan.max_seconds = 60;
  // As the signal watcher does: request, then repeat until the run is over.
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    // Gives the run time to start and complete some I/Os, which the last check relies on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel_.Request();
    while (!done.load()) {
      // A cancel that arrives before the library has claimed the context is cleared by the claim,
      // so one request alone could be lost.
      cancel_.Reassert();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const RunRecord record = engine_->Run(plan, TargetInfo{}, &cancel_, nullptr);
  // Must come before the join: the canceller loops until it sees this flag.
  done.store(true);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(record.cancelled());
  EXPECT_STREQ(record.result.message, "cancelled");
  // A cancelled run still reports the work it completed before it stopped.
  EXPECT_GT(record.result.operations_completed, 0u);
}

}  // namespace
}  // namespace kni::cli
