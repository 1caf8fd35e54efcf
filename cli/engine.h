// Runs measurements through the shared library's public interface: turns a
// plan and its target into the configuration record and the offset ring,
// performs the run and collects every figure the library returns.
#ifndef KORVANE_CLI_ENGINE_H_
#define KORVANE_CLI_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvane_native_io.h"
#include "plan.h"
#include "stats.h"
#include "target.h"

namespace kni::cli {

// Carries a cancellation request from any thread to the run in progress.
// Thread-safe.
class CancelSwitch {
 public:
  // The context whose runs a request cancels, from now until Detach.
  void Attach(korvane_native_context* context);
  void Detach();

  // Remembers the request and cancels the attached context's run, if any.
  void Request();

  // Cancels the attached context again when a request was made. The library
  // clears a pending cancellation when a run begins, so a request that lands
  // just before a run starts needs this repeat to reach it.
  void Reassert();

  bool requested() const { return requested_.load(); }

 private:
  std::mutex mutex_;
  korvane_native_context* context_ = nullptr;
  std::atomic<bool> requested_{false};
};

// What the library is given for one run. Built by a pure function, so the
// mapping from options to configuration can be checked without running.
struct RunSetup {
  korvane_native_config config{};
  std::vector<uint64_t> offsets;
  uint64_t latency_capacity = 0;
  uint64_t window_capacity = 0;
  std::vector<std::string> notices;
};

// Sequential runs get a ring over the region, block by block (repeated for a
// bounded run of more I/Os than blocks); random runs draw from the whole
// region and get a ring of the I/O count for a bounded run, or of workers x
// queue depth for a limited one, so every worker keeps its full depth.
// Fails with a message when the region does not fit the target or holds no
// whole block.
std::optional<RunSetup> BuildRunSetup(const RunPlan& plan,
                                      const TargetInfo& target,
                                      std::string* error);

// The memory a run's latency samples may take when the host sizes them:
// 4 Mi samples, 32 MiB.
inline constexpr uint64_t kLatencyBudget = uint64_t{1} << 22;
// About this many throughput windows per run when the host sizes them;
// plenty for a plot, and 64 KiB of memory.
inline constexpr uint64_t kWindowTarget = 4096;

// The number of I/Os a run of the plan will perform, from its I/O count or
// byte limits, or from its time limits at iops (0: unknown); 0 when nothing
// tells.
double ExpectedIos(const RunPlan& plan, double iops);

// About how long Engine::Run takes for a time-limited plan, calibration
// included; 0 for a plan that only an I/O count or bytes bound.
double PlannedSeconds(const RunPlan& plan);

// Whether sizing the plan's recorders needs a measured rate: some setting is
// left to the host and only a time limit bounds the run.
bool NeedsCalibration(const RunPlan& plan);

// The plan with every recorder setting left to the host (0) chosen for a run
// of about expected_ios I/Os (0: unknown): a sampling interval that spreads
// the stored latencies over the whole run within kLatencyBudget, even for
// twice the I/Os, and a capacity with room to spare; windows of whole
// blocks, about kWindowTarget of them, with room for four times as many.
// Settings given by the user are kept.
RunPlan SizeRecorders(RunPlan plan, double expected_ios);

// A run the progress line can follow while it is in progress.
struct LiveRun {
  std::string label;
  uint32_t block_size = 0;
  double seconds_limit = 0;  // 0: none
  uint64_t bytes_limit = 0;  // 0: none
  // The throughput-window array as the library fills it, each element's
  // bytes preset to kUnwrittenWindow.
  korvane_native_throughput_window* windows = nullptr;
  uint64_t window_capacity = 0;
};

inline constexpr uint64_t kUnwrittenWindow = ~uint64_t{0};

// Told when a run starts and ends; both calls come from the running thread.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void RunStarted(const LiveRun& run) = 0;
  virtual void RunEnded() = 0;
};

// Everything about one run: what was asked, what the library was given and
// what it returned.
struct RunRecord {
  RunPlan plan;  // as performed: direct I/O off after a fallback
  TargetInfo target;
  // Set when the host found a problem before calling the library; nothing
  // below is then meaningful.
  std::string host_error;
  // The code that names what really went wrong, when the library's own
  // code does not (an open refused for "invalid argument" that is no
  // refusal of direct I/O); 0 otherwise.
  int cause_os_error = 0;
  korvane_native_config config{};
  uint64_t offset_count = 0;
  korvane_native_result result{};
  std::vector<korvane_native_worker_result> workers;
  std::vector<double> latencies;  // the stored samples of every worker
  std::vector<korvane_native_throughput_window> windows;
  Percentiles percentiles;
  std::vector<std::string> notices;
  bool direct_refused = false;
  // Where the run stands in the suite: the test's index and the pass.
  uint32_t test = 0;
  uint32_t pass = 0;
  // The short run without recorders that measured the rate the recorders
  // were sized for; 0 when there was none.
  double calibration_seconds = 0;
  double calibration_iops = 0;

  bool ok() const {
    return host_error.empty() && result.status == KORVANE_NATIVE_OK;
  }
  bool cancelled() const {
    return host_error.empty() && result.status == KORVANE_NATIVE_CANCELLED;
  }
};

// True when a run that asked for direct I/O by default may have met a file
// system that refuses it: the open failed with EINVAL, which is how Linux
// says so, among other things. The engine then tells by a test of its own.
bool ShouldRetryBuffered(const RunPlan& plan,
                         const korvane_native_result& result);

// One library context for any number of runs, one at a time.
// Thread-compatible; runs are cancelled through the CancelSwitch.
class Engine {
 public:
  // Checks that the loaded library speaks this host's interface version and
  // record sizes, then creates a context; nothing and a message otherwise.
  static std::unique_ptr<Engine> Create(std::string* error);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Performs one run, repeating it with buffered I/O when the target's file
  // system refuses direct I/O and the plan left the choice open. Recorder
  // settings left to the host are sized first, after a short calibration
  // run when only time bounds the run.
  RunRecord Run(const RunPlan& plan, const TargetInfo& target,
                CancelSwitch* cancel, RunObserver* observer);

 private:
  explicit Engine(korvane_native_context* context) : context_(context) {}
  RunRecord RunWithFallback(const RunPlan& plan, const TargetInfo& target,
                            CancelSwitch* cancel, RunObserver* observer);
  RunRecord RunOnce(const RunPlan& plan, const TargetInfo& target,
                    CancelSwitch* cancel, RunObserver* observer);

  korvane_native_context* context_;
};

// "open failed" for 4 and so on; "unknown" for codes the library never uses.
const char* StatusName(uint32_t status);

}  // namespace kni::cli

#endif  // KORVANE_CLI_ENGINE_H_
