/*
 * Carries a RunPlan and its target through to calls of korvane_native_run_iocp and gathers the
 * outcome in a RunRecord. Engine::Run decides whether a short probe must first measure the rate
 * that the recorders are sized for; RunWithFallback repeats a run with buffered I/O when direct
 * I/O was refused; RunOnce makes the library call and trims the output arrays to what was
 * recorded. The functions for mapping and sizing touch neither files nor the context, so they work
 * without an engine. An engine's runs share its one context, which CancelSwitch points to only
 * between Attach and Detach. Problems come back in the record or through an error string.
 */
#include "engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "options.h"
#include "platform/host_files.h"

namespace kni::cli {
namespace {

// The longest sequential ring: 128 MiB of offsets. A larger region is
// walked over its first part only, with a notice.
constexpr uint64_t kMaxRingEntries = uint64_t{1} << 24;

// The calibration run before a time-limited run: a tenth of its time, no
// less and no more than these.
constexpr double kMinCalibrationSeconds = 0.02;
// A limit of 1 s calibrates for 0.1 s; limits below 0.2 s get the floor and limits above 2.5 s the
// ceiling.
constexpr double kMaxCalibrationSeconds = 0.25;

// The time limit that ends a run: its maximum, else its minimum; 0 for none.
double TimeLimit(const RunPlan& plan) {
  return plan.max_seconds > 0 ? plan.max_seconds : plan.min_seconds;
}

// Engine::Run works out the probe's length with the same formula, so the two must change together,
// or PlannedSeconds will no longer match the time a run takes.
double CalibrationSeconds(const RunPlan& plan) {
  return std::clamp(TimeLimit(plan) / 10, kMinCalibrationSeconds,
                    kMaxCalibrationSeconds);
}

// The most throughput windows the host gives a run: 256 MiB of them.
constexpr uint64_t kMaxWindowCapacity = uint64_t{1} << 24;

// The null target reads nothing, but its offsets still come from a region.
constexpr uint64_t kNullRegionSize = kGiB;

// Where the run's region lies: [start, start + size).
struct Region {
  uint64_t start = 0;
  uint64_t size = 0;
};

// Settles what a size of 0 stands for: the rest of the target from the start on, or
// kNullRegionSize for the null target. A kOther target has no known size to fall back on, so there
// the plan must give one. On failure the result is empty and *error holds the message.
std::optional<Region> ResolveRegion(const RunPlan& plan,
                                    const TargetInfo& target,
                                    std::string* error) {
  Region region{.start = plan.region_start, .size = plan.region_size};
  if (target.kind == TargetKind::kNull) {
    if (region.size == 0) region.size = kNullRegionSize;
    // Unsigned addition wraps, so an end smaller than the start shows that the sum passed the
    // 64-bit range. An end of exactly 2^64 wraps to 0 and is refused as well.
    if (region.start + region.size < region.start) {
      *error = "the region ends beyond 2^64 bytes";
      return std::nullopt;
    }
    return region;
  }
  if (target.kind == TargetKind::kOther && region.size == 0) {
    *error = fmt::format("the size of {} is unknown; give the region's --size",
                         target.path);
    return std::nullopt;
  }
  if (target.kind != TargetKind::kOther) {
    // Must come before the subtractions below, which would wrap to a huge size for a start past
    // the end. A start equal to the size passes and leaves an empty region, which BuildRunSetup
    // then refuses for holding no whole block.
    if (region.start > target.size) {
      *error = fmt::format("--start {} lies beyond the end of {} ({} bytes)",
                           region.start, target.path, target.size);
      return std::nullopt;
    }
    if (region.size == 0) region.size = target.size - region.start;
    // Compares with the bytes that remain instead of adding start and size, a sum that could wrap.
    // For a target of 1000 bytes and a start of 400, a size of 700 exceeds the remaining 600 and
    // fails.
    if (region.size > target.size - region.start) {
      *error = fmt::format(
          "the region of {} bytes from {} ends beyond the end of {} ({} "
          "bytes)",
          region.size, region.start, target.path, target.size);
      return std::nullopt;
    }
  }
  return region;
}

// A byte limit as a whole number of blocks, which is all a run can move:
// rounded up, with a notice when that changes it.
uint64_t WholeBlocks(uint64_t bytes, uint64_t block,
                     std::vector<std::string>* notices) {
  // A limit of 0, which stands for none, also leaves here, unchanged and without a notice.
  if (bytes % block == 0) return bytes;
  // For 10000 bytes in blocks of 4096, the division gives 2, so the result is 3 blocks or 12288
  // bytes.
  const uint64_t rounded = (bytes / block + 1) * block;
  const std::string notice = fmt::format(
      "note: a byte limit of {} is not a whole number of {} blocks; the run "
      "moves {}",
      FormatSize(bytes), FormatSize(block), FormatSize(rounded));
  // BuildRunSetup calls this for the minimum and the maximum in turn; when both are the same odd
  // number, the user reads the notice once.
  if (std::find(notices->begin(), notices->end(), notice) == notices->end()) {
    notices->push_back(notice);
  }
  return rounded;
}

uint32_t Flags(const RunPlan& plan) {
  uint32_t flags = 0;
  // An open choice (kAuto) means direct I/O for a real target, which RunWithFallback may take back
  // later. The null target gets the flag only when direct I/O was asked for outright.
  const bool direct = plan.null_target ? plan.direct == DirectMode::kOn
                                       : plan.direct != DirectMode::kOff;
  if (direct) flags |= KORVANE_FLAG_NATIVE_DIRECT_IO;
  if (plan.write_through) flags |= KORVANE_FLAG_NATIVE_WRITE_THROUGH;
  // An open hint follows the pattern; a hint set to something else gives no flag even for a
  // sequential run.
  const bool sequential_hint = plan.hint == AccessHint::kSequential ||
                               (plan.hint == AccessHint::kAuto &&
                                plan.pattern == OffsetPattern::kSequential);
  if (sequential_hint) flags |= KORVANE_FLAG_NATIVE_SEQUENTIAL_HINT;
  if (plan.latency) flags |= KORVANE_FLAG_NATIVE_LATENCY_SAMPLES;
  if (plan.pattern == OffsetPattern::kRandom) {
    flags |= KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
  }
  if (plan.null_target) flags |= KORVANE_FLAG_NATIVE_NULL_TARGET;
  return flags;
}

// Limits come from the finished configuration, not the plan, so the progress shown counts towards
// the byte limits as rounded to whole blocks. The result only borrows windows, which must outlive
// its use.
LiveRun DescribeLiveRun(const RunPlan& plan, const RunSetup& setup,
                        korvane_native_throughput_window* windows) {
  const korvane_native_config& config = setup.config;
  LiveRun live{.label = plan.name,
               .block_size = plan.block_size,
               .windows = windows,
               .window_capacity = setup.window_capacity};
  if (plan.io_count != 0) {
    // A bounded run's ring has one entry for each I/O, so its length gives the total: 1000 I/Os of
    // 4096 bytes make 4096000 bytes.
    live.bytes_limit = setup.offsets.size() * config.block_size;
  } else {
    live.seconds_limit =
        config.max_seconds > 0 ? config.max_seconds : config.min_seconds;
    live.bytes_limit =
        config.max_bytes != 0 ? config.max_bytes : config.min_bytes;
  }
  return live;
}

}  // namespace

// The switch does not own the context. Detach has to follow before the context is destroyed, or a
// later request would use a dangling pointer.
void CancelSwitch::Attach(korvane_native_context* context) {
  std::lock_guard lock(mutex_);
  context_ = context;
}

// Taking the mutex makes this wait for a cancel call already under way in Reassert, so the switch
// makes no further call on the context once this returns.
void CancelSwitch::Detach() {
  std::lock_guard lock(mutex_);
  context_ = nullptr;
}

void CancelSwitch::Request() {
  // Stored before the context is looked at, so a request made while nothing is attached is
  // remembered for a later Reassert. Nothing resets the flag: a switch once used stays requested
  // for the runs that follow.
  requested_.store(true);
  Reassert();
}

void CancelSwitch::Reassert() {
  if (!requested_.load()) return;
  std::lock_guard lock(mutex_);
  // Called with the mutex held, which keeps Detach from returning, and the context from going
  // away, in the middle of the call.
  if (context_ != nullptr) korvane_native_cancel(context_);
}

std::optional<RunSetup> BuildRunSetup(const RunPlan& plan,
                                      const TargetInfo& target,
                                      std::string* error) {
  const std::optional<Region> region = ResolveRegion(plan, target, error);
  if (!region) return std::nullopt;
  const uint64_t block = plan.block_size;
  // The division drops a partial last block, and everything below counts in whole blocks. A region
  // of 10000 bytes with blocks of 4096 gives 2 blocks; its last 1808 bytes stay untouched.
  const uint64_t blocks = region->size / block;
  if (blocks == 0) {
    *error = fmt::format("the region ({}) holds no whole block of {}",
                         FormatSize(region->size), FormatSize(block));
    return std::nullopt;
  }

  RunSetup setup;
  const bool random = plan.pattern == OffsetPattern::kRandom;
  uint64_t ring_length = 0;
  if (plan.io_count != 0) {
    ring_length = plan.io_count;
  } else if (random) {
    // The cast makes the product 64 bits wide before it is formed.
    ring_length = uint64_t{plan.workers} * plan.queue_depth;
  } else {
    // The cap bounds the memory for offsets. With 4 KiB blocks, 2^24 entries reach over the first
    // 64 GiB of the region.
    ring_length = std::min(blocks, kMaxRingEntries);
    if (blocks > kMaxRingEntries) {
      setup.notices.push_back(fmt::format(
          "note: the sequential ring covers the first {} of the region",
          FormatSize(ring_length * block)));
    }
    // With 4 workers at queue depth 32, a sequential run needs 128 offsets to keep every slot
    // busy; a region of 100 blocks falls short. The run still goes ahead.
    if (ring_length < uint64_t{plan.workers} * plan.queue_depth) {
      setup.notices.push_back(fmt::format(
          "note: the region holds {} blocks of {}, fewer than workers x "
          "queue depth, so fewer I/Os are in flight",
          blocks, FormatSize(block)));
    }
  }
  setup.offsets.resize(ring_length);
  for (uint64_t i = 0; i < ring_length; ++i) {
    // The modulo starts over at the region's first block when the ring is longer than the region:
    // 5 I/Os over 3 blocks visit blocks 0, 1, 2, 0, 1.
    setup.offsets[i] = region->start + (i % blocks) * block;
  }

  korvane_native_config& config = setup.config;
  // The size and version state the layout this host was built with, the same values that
  // Engine::Create compares with the library's.
  config.struct_size = sizeof(korvane_native_config);
  config.api_version = KORVANE_NATIVE_API_VERSION;
  config.io_mode = plan.mode == IoMode::kWrite ? 1 : 0;
  config.flags = Flags(plan);
  config.block_size = plan.block_size;
  config.queue_depth = plan.queue_depth;
  config.worker_count = plan.workers;
  config.partition_mode = plan.partition == Partition::kContiguous ? 1 : 0;
  config.completion_batch = plan.completion_batch;
  // Settings still left open (a plan not sized) take plain defaults.
  const RunPlan sized = SizeRecorders(plan, 0);
  // SizeRecorders fills in zeros only, so values that Engine::Run has already chosen pass through
  // unchanged. A recorder that is switched off gets 0 here and a capacity of 0 below, whatever the
  // plan holds for it.
  config.latency_sample_interval = plan.latency ? sized.latency_interval : 0;
  config.min_bytes = WholeBlocks(plan.min_bytes, block, &setup.notices);
  config.max_bytes = WholeBlocks(plan.max_bytes, block, &setup.notices);
  config.min_seconds = plan.min_seconds;
  config.max_seconds = plan.max_seconds;
  config.seed = plan.seed;
  // The user's sector size wins, then the alignment found for the target, then 512 when neither is
  // known.
  config.logical_sector_size = plan.sector_size != 0 ? plan.sector_size
                               : target.direct_alignment != 0
                                   ? target.direct_alignment
                                   : 512;
  config.payload_entropy_ppm = plan.entropy_ppm;
  config.throughput_window_bytes = plan.windows ? sized.window_bytes : 0;
  if (random) {
    config.random_address_base = region->start;
    // Counts whole blocks only, which leaves the region's partial tail out of the random range.
    config.random_address_span = blocks * block;
  }

  setup.window_capacity = plan.windows ? sized.window_capacity : 0;
  setup.latency_capacity = plan.latency ? sized.latency_capacity : 0;
  // A bounded run cannot time more I/Os than it performs, so a larger sample array would be waste.
  // For 1000 I/Os on 4 workers the capacity is at most 1000 + 256 = 1256.
  if (plan.io_count != 0) {
    // Workers' shares of a bounded run differ by a few I/Os, and so may
    // their slices.
    setup.latency_capacity = std::min(
        setup.latency_capacity, plan.io_count + uint64_t{64} * plan.workers);
  }
  return setup;
}

// Gathers each limit as a number of I/Os. Time limits count only when a rate is given, so a plan
// bounded by time alone yields 0 at an iops of 0, which SizeRecorders takes as unknown.
double ExpectedIos(const RunPlan& plan, double iops) {
  if (plan.io_count != 0) return static_cast<double>(plan.io_count);
  const double block = plan.block_size;
  // A run ends at the first maximum it reaches, or once it has reached
  // every minimum.
  std::vector<double> maxima;
  std::vector<double> minima;
  if (plan.max_bytes != 0) maxima.push_back(plan.max_bytes / block);
  if (plan.min_bytes != 0) minima.push_back(plan.min_bytes / block);
  if (iops > 0 && plan.max_seconds > 0) {
    maxima.push_back(iops * plan.max_seconds);
  }
  if (iops > 0 && plan.min_seconds > 0) {
    minima.push_back(iops * plan.min_seconds);
  }
  // Maxima take precedence: the smallest of them ends the run even if a minimum is still open. A
  // maximum of 10 s at 20000 IOPS gives 200000, although a minimum of 1 GiB in 4 KiB blocks would
  // ask for 262144.
  if (!maxima.empty()) return *std::min_element(maxima.begin(), maxima.end());
  if (!minima.empty()) return *std::max_element(minima.begin(), minima.end());
  return 0;
}

double PlannedSeconds(const RunPlan& plan) {
  if (plan.io_count != 0) return 0;
  // A plan bounded by bytes alone has a time limit of 0 and needs no calibration, so the sum stays
  // 0 and does not pick up the calibration's lower bound.
  return TimeLimit(plan) +
         (NeedsCalibration(plan) ? CalibrationSeconds(plan) : 0);
}

bool NeedsCalibration(const RunPlan& plan) {
  const bool latency_open = plan.latency && (plan.latency_interval == 0 ||
                                             plan.latency_capacity == 0);
  const bool windows_open =
      plan.windows && (plan.window_bytes == 0 || plan.window_capacity == 0);
  const bool timed = plan.min_seconds > 0 || plan.max_seconds > 0;
  // An I/O count or a byte maximum already caps the number of I/Os, so ExpectedIos can answer
  // without a rate. A byte minimum does not, because a minimum time can carry the run well past
  // it.
  return (latency_open || windows_open) && plan.io_count == 0 &&
         plan.max_bytes == 0 && timed;
}

RunPlan SizeRecorders(RunPlan plan, double expected_ios) {
  // Rates vary, and a short calibration tends to see the slower start: the
  // interval allows for twice the I/Os expected, the capacity for four times
  // as many (memory is cheap below the budget), and a few more per worker,
  // whose slices are sized separately.
  const bool known = expected_ios > 0;
  if (plan.latency) {
    const uint64_t room =
        plan.latency_capacity != 0 ? plan.latency_capacity : kLatencyBudget;
    // The interval has to be settled before the capacity, which is divided by it. For 20 million
    // expected I/Os and the default room of 4194304 samples, 40000000 / 4194304 is about 9.5, so
    // every 10th I/O is timed. The clamp keeps the value in the range of uint32_t before the cast.
    if (plan.latency_interval == 0) {
      const double every = known ? std::ceil(2 * expected_ios / room) : 1;
      plan.latency_interval = static_cast<uint32_t>(
          std::clamp(every, 1.0, double{std::numeric_limits<uint32_t>::max()}));
    }
    if (plan.latency_capacity == 0) {
      // The interval is at least 1 by now, so the division is defined. For 100000 expected I/Os on
      // 4 workers at interval 1, this gives 400000 + 4096 = 404096 samples, below the budget.
      const double needed =
          4 * expected_ios / plan.latency_interval + 1024.0 * plan.workers;
      plan.latency_capacity =
          known ? std::min<uint64_t>(kLatencyBudget,
                                     static_cast<uint64_t>(std::ceil(needed)))
                : kLatencyBudget;
    }
  }
  if (plan.windows) {
    const double block = plan.block_size;
    if (plan.window_bytes == 0) {
      // For 10 million expected I/Os, 10000000 / 4096 rounds up to 2442 blocks a window, or
      // 10002432 bytes with 4 KiB blocks. Rounding up keeps a window at one block or more.
      const double blocks = known ? std::ceil(expected_ios / kWindowTarget) : 0;
      plan.window_bytes =
          known ? static_cast<uint64_t>(std::max(blocks, 1.0)) * plan.block_size
                : kMiB;
    }
    if (plan.window_capacity == 0) {
      // Continuing that example, four times the I/Os fill about 16380 windows, and the 64 spare
      // ones bring the capacity to 16445. With an unknown count the defaults are 65536 windows,
      // which at 1 MiB each cover 64 GiB.
      const double windows =
          4 * expected_ios * block / static_cast<double>(plan.window_bytes) +
          64;
      plan.window_capacity =
          known ? static_cast<uint64_t>(
                      std::min(std::ceil(windows), double{kMaxWindowCapacity}))
                : uint64_t{1} << 16;
    }
  }
  return plan;
}

// Only an open choice qualifies: a plan that demands direct I/O fails with the error and is not
// quietly measured through the page cache.
bool ShouldRetryBuffered(const RunPlan& plan,
                         const korvane_native_result& result) {
  return !plan.null_target && plan.direct == DirectMode::kAuto &&
         result.status == KORVANE_NATIVE_OPEN_FAILED &&
         result.os_error == EINVAL;
}

std::unique_ptr<Engine> Engine::Create(std::string* error) {
  struct Check {
    const char* what;
    uint32_t library;
    uint32_t host;
  };
  // Each row sets what the loaded library reports at run time against what this host was compiled
  // with. A difference in size would make the two sides read and write the shared records at
  // different offsets.
  const Check checks[] = {
      {"interface version", korvane_native_api_version(),
       KORVANE_NATIVE_API_VERSION},
      {"configuration size", korvane_native_config_size(),
       sizeof(korvane_native_config)},
      {"result size", korvane_native_result_size(),
       sizeof(korvane_native_result)},
      {"worker-result size", korvane_native_worker_result_size(),
       sizeof(korvane_native_worker_result)},
      {"throughput-window size", korvane_native_throughput_window_size(),
       sizeof(korvane_native_throughput_window)},
  };
  // Runs before the context is created, so a library that does not match is asked for nothing but
  // its version and sizes.
  for (const Check& check : checks) {
    if (check.library != check.host) {
      *error = fmt::format(
          "the loaded korvane_native_io library does not match this build: "
          "its {} is {:#x}, this host's is {:#x}",
          check.what, check.library, check.host);
      return nullptr;
    }
  }
  korvane_native_context* context = korvane_native_create_context();
  if (context == nullptr) {
    *error = "korvane_native_create_context failed (out of memory)";
    return nullptr;
  }
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  return std::unique_ptr<Engine>(new Engine(context));
}

// No run may be in progress and no CancelSwitch attached at this point; RunOnce detaches before it
// returns.
Engine::~Engine() { korvane_native_destroy_context(context_); }

RunRecord Engine::Run(const RunPlan& plan, const TargetInfo& target,
                      CancelSwitch* cancel, RunObserver* observer) {
  // Here either nothing is left to size or the limits can be judged without a rate, so 0 is passed
  // as the rate.
  if (!NeedsCalibration(plan)) {
    return RunWithFallback(SizeRecorders(plan, ExpectedIos(plan, 0)), target,
                           cancel, observer);
  }
  RunPlan probe = plan;
  // The probe goes without recorders and byte limits, so that time alone ends it and no array has
  // to be sized for it.
  probe.latency = false;
  probe.windows = false;
  probe.min_bytes = 0;
  probe.max_bytes = 0;
  const double limit =
      plan.max_seconds > 0 ? plan.max_seconds : plan.min_seconds;
  probe.min_seconds = probe.max_seconds =
      std::clamp(limit / 10, kMinCalibrationSeconds, kMaxCalibrationSeconds);
  // The null observer keeps the probe off the progress line, which follows the real run only.
  RunRecord calibration = RunWithFallback(probe, target, cancel, nullptr);
  // A calibration that fails or is cancelled becomes the result of the whole call, and the real
  // run is not started.
  if (!calibration.ok()) {
    calibration.plan.name = plan.name;
    return calibration;
  }
  RunPlan sized = plan;
  // If the probe fell back to buffered I/O, its plan says kOff, and the real run opens that way at
  // once instead of failing first.
  sized.direct = calibration.plan.direct;  // as the file system allows
  RunRecord record = RunWithFallback(
      SizeRecorders(sized, ExpectedIos(plan, calibration.result.iops)), target,
      cancel, observer);
  const uint32_t interval = record.config.latency_sample_interval;
  // Reported only when the host chose the interval; a user who set one already knows it.
  if (plan.latency && plan.latency_interval == 0 && interval > 1) {
    record.notices.push_back(fmt::format(
        "note: {}: latencies of every {} I/O of each worker were timed, so "
        "that the stored samples span the whole run",
        plan.name, Ordinal(interval)));
  }
  // After a fallback in the probe, the real run starts out buffered and does not see a refusal
  // itself. The flag and the notice about it therefore have to be carried over from the
  // calibration.
  record.direct_refused = record.direct_refused || calibration.direct_refused;
  record.notices.insert(record.notices.begin(), calibration.notices.begin(),
                        calibration.notices.end());
  record.calibration_seconds = calibration.result.elapsed_seconds;
  record.calibration_iops = calibration.result.iops;
  return record;
}

RunRecord Engine::RunWithFallback(const RunPlan& plan, const TargetInfo& target,
                                  CancelSwitch* cancel, RunObserver* observer) {
  RunRecord record = RunOnce(plan, target, cancel, observer);
  // The host error is tested first, because the library's result means nothing when the call was
  // not made.
  if (!record.host_error.empty() || !ShouldRetryBuffered(plan, record.result)) {
    return record;
  }
  // EINVAL has other causes than direct I/O, so a separate check decides. A result of 0 leads on
  // to the buffered run; another value names the real cause and ends the attempt.
  const int cause = os::DirectOpenRefusalCause(target.open_path(), plan.mode);
  if (cause != 0) {
    // EINVAL would add nothing to the code the result already holds, so cause_os_error stays 0 for
    // it.
    if (cause != EINVAL) record.cause_os_error = cause;
    return record;
  }
  RunPlan buffered = plan;
  buffered.direct = DirectMode::kOff;
  // The first record is dropped, and the one returned carries the buffered plan, so that it
  // describes what was really measured. There is no second retry.
  RunRecord retry = RunOnce(buffered, target, cancel, observer);
  retry.direct_refused = true;
  retry.notices.insert(
      retry.notices.begin(),
      fmt::format("note: {} ({}) refuses direct I/O; measuring buffered I/O, "
                  "which the page cache takes part in",
                  target.path, target.filesystem.type));
  return retry;
}

RunRecord Engine::RunOnce(const RunPlan& plan, const TargetInfo& target,
                          CancelSwitch* cancel, RunObserver* observer) {
  RunRecord record;
  record.plan = plan;
  record.target = target;
  std::optional<RunSetup> setup =
      BuildRunSetup(plan, target, &record.host_error);
  if (!setup) return record;
  // The library takes the path as UTF-16, so a path that cannot be converted ends the run here,
  // before the context is used. The null target opens no file and gets a fixed word in its place.
  const std::optional<std::u16string> path =
      Utf8ToUtf16(plan.null_target ? std::string("null") : target.open_path());
  if (!path) {
    record.host_error =
        fmt::format("the path {} is not valid UTF-8", target.open_path());
    return record;
  }
  record.config = setup->config;
  record.offset_count = setup->offsets.size();
  record.notices = setup->notices;

  const uint32_t worker_capacity = plan.workers;
  std::vector<korvane_native_worker_result> workers(worker_capacity);
  std::vector<double> samples(setup->latency_capacity);
  // The preset marks elements the library has not filled yet, so a reader can tell them apart
  // while the run goes on. It has to be in place before the observer gets the array.
  std::vector<korvane_native_throughput_window> windows(
      setup->window_capacity,
      korvane_native_throughput_window{kUnwrittenWindow, 0});
  record.result.struct_size = sizeof(korvane_native_result);

  const LiveRun live = DescribeLiveRun(plan, *setup, windows.data());
  // Attached before the observer hears of the run, so a request that comes from then on finds the
  // context. The observer borrows the windows array until RunEnded, and the array must not be
  // resized in between.
  cancel->Attach(context_);
  if (observer != nullptr) observer->RunStarted(live);
  korvane_native_run_iocp(
      context_,
      reinterpret_cast<const korvane_native_path_char*>(path->c_str()),
      setup->offsets.data(), setup->offsets.size(), &setup->config,
      &record.result, workers.data(), worker_capacity,
      samples.empty() ? nullptr : samples.data(), samples.size(),
      windows.empty() ? nullptr : windows.data(), windows.size());
  if (observer != nullptr) observer->RunEnded();
  cancel->Detach();

  // The reported count is held to the array's size, so the copy below cannot run past its end.
  const uint32_t started =
      std::min(record.result.worker_count, worker_capacity);
  record.workers.assign(workers.begin(), workers.begin() + started);
  for (const korvane_native_worker_result& worker : record.workers) {
    // Each worker stores its samples in a slice of its own, and the unused rest of a slice is left
    // out. With 100 places, slices at 0 and 50 and stored counts of 30 and 50, places 0 to 29 and
    // 50 to 99 give 80 latencies. Both values are held to the array's bounds.
    const uint64_t first =
        std::min<uint64_t>(worker.latency_slice_start, samples.size());
    const uint64_t count = std::min<uint64_t>(worker.latency_samples_stored,
                                              samples.size() - first);
    record.latencies.insert(record.latencies.end(), samples.begin() + first,
                            samples.begin() + first + count);
  }
  const uint64_t recorded =
      std::min<uint64_t>(record.result.windows_recorded, windows.size());
  record.windows.assign(windows.begin(), windows.begin() + recorded);
  record.percentiles = ComputePercentiles(record.latencies);
  const korvane_native_result& result = record.result;
  // A count of 0 means that no worker is reported at all, which calls for no notice about fewer
  // workers.
  if (result.worker_count != 0 && result.worker_count < plan.workers) {
    record.notices.push_back(fmt::format(
        "note: {}: {} of {} workers ran: the library starts no more workers "
        "than the ring has offsets ({})",
        plan.name, result.worker_count, plan.workers, record.offset_count));
  }
  // Looks for the deepest queue, because shares of the ring can be uneven: the notice appears only
  // if not even one worker reached the depth asked for.
  uint32_t deepest = 0;
  for (const korvane_native_worker_result& worker : record.workers) {
    deepest = std::max(deepest, worker.queue_depth);
  }
  if (deepest != 0 && deepest < plan.queue_depth) {
    record.notices.push_back(fmt::format(
        "note: {}: queue depth {} rather than {}: no worker keeps more I/Os "
        "in flight than its share of the offsets",
        plan.name, deepest, plan.queue_depth));
  }
  if (result.latency_samples_overflowed > 0) {
    record.notices.push_back(fmt::format(
        "note: {}: percentiles from the first {} of {} timed I/Os, which did "
        "not all fit (--latency-capacity and --latency-interval change that)",
        plan.name, result.latency_samples_stored,
        result.latency_samples_stored + result.latency_samples_overflowed));
  }
  // The end of the last stored window tells how much of the run the plot covers; with no window
  // stored, 0 stands in, since back() on an empty vector is undefined.
  if (result.windows_dropped > 0) {
    record.notices.push_back(fmt::format(
        "note: {}: {} throughput windows did not fit, so the plot covers the "
        "first {:.2f} of {:.2f} s (--window and --window-capacity change "
        "that)",
        plan.name, result.windows_dropped,
        record.windows.empty() ? 0.0 : record.windows.back().seconds,
        result.elapsed_seconds));
  }
  return record;
}

const char* StatusName(uint32_t status) {
// The status list expands this macro to one test per code, so a status added to the list gets its
// name here without a change to this function.
#define KNI_CLI_STATUS_NAME(code, name) \
  if (status == (code)) return name;
  KORVANE_NATIVE_STATUSES(KNI_CLI_STATUS_NAME)
#undef KNI_CLI_STATUS_NAME
  return "unknown";
}

}  // namespace kni::cli
