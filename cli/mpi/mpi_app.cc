#include "mpi_app.h"

#include <fmt/format.h>
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "app.h"
#include "engine.h"
#include "options.h"
#include "ranks.h"
#include "report.h"
#include "signals.h"
#include "system_info.h"
#include "target.h"
#include "world.h"

namespace kni::cli::mpi {
namespace {

// How long a rank's run may take to end once it has been told to stop (by a
// failure, a cancel request or the stonewall) before the whole job is
// aborted. The library itself drains a cancelled run within 3 s.
constexpr auto kStopBound = std::chrono::seconds(10);

// How often the main thread looks for the other ranks' messages during a
// run. The library's workers do not share its core for long: it sleeps in
// between.
constexpr auto kPoll = std::chrono::microseconds(500);

double Now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Holds a run's thread just before the library is called, until the main
// thread has passed the start barrier, and notes when the run began and
// ended. Thread-safe.
class StartGate : public RunObserver {
 public:
  void RunStarted(const LiveRun& /*run*/) override {
    std::unique_lock lock(mutex_);
    // A repeat of the run with buffered I/O goes on without waiting.
    if (started_) return;
    ready_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    started_ = true;
    start_ = Now();
  }

  void RunEnded() override {
    std::lock_guard lock(mutex_);
    end_ = Now();
  }

  // The run's thread is done, whether or not it called the library.
  void Finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    if (end_ == 0) end_ = Now();
    changed_.notify_all();
  }

  void WaitUntilReady() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_ || finished_; });
  }

  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_at_ = Now();
    changed_.notify_all();
  }

  bool finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  // When the library was called, or the barrier left when it never was.
  double start() {
    std::lock_guard lock(mutex_);
    return started_ ? start_ : released_at_;
  }
  double end() {
    std::lock_guard lock(mutex_);
    return end_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool released_ = false;
  bool started_ = false;
  bool finished_ = false;
  double released_at_ = 0;
  double start_ = 0;
  double end_ = 0;
};

#ifdef KORVANE_MPI_TEST_HOOKS
// Test builds only: a rank named in KNI_MPI_TEST_SHORT_RANK runs for a fifth
// of a second whatever the limits, and one named in KNI_MPI_TEST_FAIL_RANK
// asks the library for queue depth 0, which its run refuses. They give the
// tests a rank that ends first and a rank whose run fails.
bool NamesRank(const char* variable, int rank) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::atoi(value) == rank;
}

void ApplyTestHooks(int rank, RunPlan* plan) {
  if (NamesRank("KNI_MPI_TEST_SHORT_RANK", rank)) {
    plan->io_count = 0;
    plan->min_bytes = plan->max_bytes = 0;
    plan->min_seconds = plan->max_seconds = 0.2;
  }
  if (NamesRank("KNI_MPI_TEST_FAIL_RANK", rank)) plan->queue_depth = 0;
}
#else
void ApplyTestHooks(int /*rank*/, RunPlan* /*plan*/) {}
#endif

// One rank's part of one test.
struct LocalRun {
  RunRecord record;
  double start = 0;
  double end = 0;
  EndKind kind = EndKind::kLimit;
  std::vector<EndKind> kinds;  // every rank's, from the end messages
};

EndKind Classify(const RunRecord& record, bool cancelled_here,
                 bool stopped_by_peer) {
  if (record.ok()) return EndKind::kLimit;
  if (record.cancelled()) {
    return stopped_by_peer && !cancelled_here ? EndKind::kStopped
                                              : EndKind::kCancelled;
  }
  return EndKind::kFailed;
}

// Runs one plan on this rank in step with the others: the run's thread
// prepares everything, the ranks meet at the barrier, and the library is
// called at once. Until every rank's run is over, the main thread passes
// on what ends a run: each rank tells all others how its run ended, and a
// failure, a cancel request or, with the stonewall, a run that reached its
// limit cancels the runs still going.
LocalRun RunTest(World* world, Engine* engine, const RunPlan& plan,
                 const TargetInfo& target, uint32_t test,
                 const MpiOptions& options, const CancelSwitch& user_cancel) {
  LocalRun local;
  CancelSwitch run_cancel;
  StartGate gate;
  std::thread runner([&] {
    local.record = engine->Run(plan, target, &run_cancel, &gate);
    gate.Finish();
  });
  gate.WaitUntilReady();
  world->ListenForEnds();
  world->Barrier();
  gate.Release();

  const int ranks = world->size();
  local.kinds.assign(static_cast<size_t>(ranks), EndKind::kLimit);
  bool cancelled_here = false;
  bool stopped_by_peer = false;
  bool announced = false;
  int received = 0;
  std::optional<std::chrono::steady_clock::time_point> stop_deadline;
  const auto stop = [&] {
    run_cancel.Request();
    if (!stop_deadline) {
      stop_deadline = std::chrono::steady_clock::now() + kStopBound;
    }
  };
  while (true) {
    if (user_cancel.requested() && !cancelled_here) {
      cancelled_here = true;
      stop();
    }
    run_cancel.Reassert();
    EndMessage message;
    while (world->TakeEnd(&message)) {
      ++received;
      const auto kind = static_cast<EndKind>(message.kind);
      if (message.rank < local.kinds.size()) local.kinds[message.rank] = kind;
      const bool ends_all = kind == EndKind::kFailed ||
                            kind == EndKind::kCancelled ||
                            (options.stonewall && kind == EndKind::kLimit);
      if (ends_all && !run_cancel.requested()) {
        stopped_by_peer = true;
        stop();
      }
    }
    if (!announced && gate.finished()) {
      local.kind = Classify(local.record, cancelled_here, stopped_by_peer);
      local.kinds[static_cast<size_t>(world->rank())] = local.kind;
      world->SendEnd({static_cast<uint32_t>(world->rank()), test,
                      static_cast<uint32_t>(local.kind)});
      announced = true;
    }
    if (announced && received == ranks - 1) break;
    if (!announced && stop_deadline &&
        std::chrono::steady_clock::now() > *stop_deadline) {
      fmt::print(stderr,
                 "korvane-mpi: rank {}: the run did not end within {} s of "
                 "being stopped; ending the job\n",
                 world->rank(), kStopBound.count());
      world->Abort(kExitFailure);
    }
    std::this_thread::sleep_for(kPoll);
  }
  world->StopListening();
  runner.join();
  local.start = gate.start();
  local.end = gate.end();
  return local;
}

// A rank's run as bytes for rank 0: the times, the end, the result record,
// its percentiles, the host, the failure, the rank's own JSON record and
// its latency samples in buckets.
// Every rank runs this same build, so records travel as they lie in memory.
// Packer and Unpacker are thread-compatible.
class Packer {
 public:
  template <typename T>
  void Raw(const T& value) {
    text_.append(reinterpret_cast<const char*>(&value), sizeof(T));
  }
  void Bytes(std::string_view bytes) {
    Raw<uint64_t>(bytes.size());
    text_.append(bytes);
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

class Unpacker {
 public:
  explicit Unpacker(std::string_view text) : text_(text) {}
  template <typename T>
  T Raw() {
    T value{};
    if (position_ + sizeof(T) <= text_.size()) {
      std::memcpy(&value, text_.data() + position_, sizeof(T));
    }
    position_ += sizeof(T);
    return value;
  }
  std::string_view Bytes() {
    const uint64_t length = Raw<uint64_t>();
    if (position_ > text_.size()) return {};
    const std::string_view bytes = text_.substr(position_, length);
    position_ += bytes.size();
    return bytes;
  }

 private:
  std::string_view text_;
  size_t position_ = 0;
};

std::string Pack(const LocalRun& local, const std::string& host,
                 bool in_suite) {
  Packer packer;
  packer.Raw(local.start);
  packer.Raw(local.end);
  packer.Raw(static_cast<uint32_t>(local.kind));
  packer.Raw(local.record.result);
  packer.Raw(local.record.percentiles);
  packer.Bytes(host);
  packer.Bytes(local.kind == EndKind::kFailed ? FormatFailure(local.record)
                                              : "");
  // Without the worker records and the throughput windows, which would make
  // the document grow with ranks x workers x windows; the rank's result
  // holds their sums and counts.
  nlohmann::ordered_json detail = RunJson(local.record, in_suite);
  detail.erase("workers");
  detail.erase("throughput_windows");
  packer.Bytes(detail.dump());
  const std::vector<uint64_t> buckets = LatencyBuckets(local.record.latencies);
  packer.Bytes(std::string_view(reinterpret_cast<const char*>(buckets.data()),
                                buckets.size() * sizeof(uint64_t)));
  return packer.Take();
}

RankRun Unpack(std::string_view bytes, int rank, const ClockOffset& clock) {
  Unpacker unpacker(bytes);
  RankRun run;
  run.rank = rank;
  run.start = unpacker.Raw<double>() - clock.offset;
  run.end = unpacker.Raw<double>() - clock.offset;
  run.kind = static_cast<EndKind>(unpacker.Raw<uint32_t>());
  run.result = unpacker.Raw<korvane_native_result>();
  run.percentiles = unpacker.Raw<Percentiles>();
  run.host = std::string(unpacker.Bytes());
  run.failure = std::string(unpacker.Bytes());
  run.detail = nlohmann::ordered_json::parse(unpacker.Bytes());
  const std::string_view buckets = unpacker.Bytes();
  run.buckets.resize(buckets.size() / sizeof(uint64_t));
  if (!run.buckets.empty()) {
    std::memcpy(run.buckets.data(), buckets.data(),
                run.buckets.size() * sizeof(uint64_t));
  }
  return run;
}

// What a rank has made ready before the first test: its plans, its target
// and, for the suite, its scratch file.
struct Prepared {
  std::vector<RunPlan> plans;
  TargetInfo target;
  std::unique_ptr<ScratchFile> scratch;
  std::vector<std::string> notices;  // what the target's state calls for
};

// Inspects this rank's target, after making it first with --create: a file
// per rank by its rank, one shared file by rank 0 while the others wait.
// *cancelled tells a cancel request from a failure.
std::optional<Prepared> PrepareRun(World* world, const RunPlan& plan,
                                   const MpiOptions& options,
                                   const CancelSwitch& cancel, bool* cancelled,
                                   std::string* error) {
  const int rank = world->rank();
  Prepared prepared;
  if (!plan.null_target) {
    const std::string path = SubstituteRank(plan.target, rank);
    HostFailure failure;
    FillOutcome created = FillOutcome::kDone;
    if (plan.create_size != 0 && (!options.shared || rank == 0)) {
      created = CreateFilledFile(
          path, plan.create_size, [&cancel] { return cancel.requested(); },
          [](uint64_t) {}, &failure);
    }
    if (plan.create_size != 0 && options.shared) world->Barrier();
    if (created == FillOutcome::kCancelled) {
      *cancelled = true;
      *error = fmt::format("cancelled while creating {}", path);
      return std::nullopt;
    }
    std::optional<TargetInfo> target;
    if (created == FillOutcome::kDone) {
      target = InspectTarget(path, plan.mode, plan.force, &failure);
    }
    if (!target) {
      *error = failure.message;
      return std::nullopt;
    }
    prepared.target = *target;
    NoteTarget(prepared.target, &prepared.notices);
  }
  std::optional<RunPlan> mine =
      PlanForRank(plan, options, prepared.target, rank, world->size(), error);
  if (!mine) return std::nullopt;
  prepared.plans.push_back(*mine);
  return prepared;
}

// The suite's scratch file, made and flushed on this rank, and its eight
// plans. *cancelled tells a cancel request from a failure.
std::optional<Prepared> PrepareSuite(SuitePlan suite, const MpiOptions& options,
                                     int rank, const CancelSwitch& cancel,
                                     bool* cancelled, std::string* error) {
  if (options.shared) {
    *error = "--shared is for a single run (korvane-mpi run TARGET --shared)";
    return std::nullopt;
  }
  suite.dir = SubstituteRank(suite.dir, rank);
  Prepared prepared;
  HostFailure failure;
  prepared.scratch =
      ScratchFile::Create(suite.dir, suite.file_size / kMiB * kMiB, &failure);
  FillOutcome filled = FillOutcome::kFailed;
  if (prepared.scratch) {
    filled = prepared.scratch->Fill([&cancel] { return cancel.requested(); },
                                    [](uint64_t) {}, &failure);
  }
  if (filled == FillOutcome::kCancelled) {
    *cancelled = true;
    *error = "cancelled while preparing the scratch file";
    return std::nullopt;
  }
  std::optional<TargetInfo> target;
  if (filled == FillOutcome::kDone) {
    target = InspectTarget(prepared.scratch->path(), IoMode::kRead,
                           /*force=*/false, &failure);
  }
  if (!target) {
    *error = failure.message;
    return std::nullopt;
  }
  // As korvane shows it: the directory, its file system, and the open file
  // that the name the library opens refers to.
  target->path = suite.dir;
  target->filesystem = DescribeFileSystem(suite.dir);
  target->alias = prepared.scratch->alias();
  prepared.target = *target;
  for (RunPlan plan : SuiteRuns(suite, prepared.scratch->path())) {
    plan.seed = RankSeed(plan.seed, rank);
    prepared.plans.push_back(std::move(plan));
  }
  return prepared;
}

bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help" || arg == "--help-all") return true;
  }
  return false;
}

const char* Layout(const Invocation& invocation, const MpiOptions& options) {
  if (invocation.command == Invocation::Command::kSuite) {
    return "a scratch file per rank";
  }
  if (invocation.run.null_target) return "null target";
  return options.shared ? "one shared file" : "a file per rank";
}

// Everything between MPI_Init and MPI_Finalize; returns the exit status,
// of which rank 0's is the job's.
int Job(World* world, std::vector<std::string> args) {
  const bool root = world->rank() == 0;
  const MpiOptions options = ExtractMpiOptions(&args);
  const ParseOutcome parsed = ParseCommandLine(args);
  if (!parsed.invocation) {
    if (root) {
      if (parsed.exit_code == 0 && AsksForHelp(args)) {
        std::fputs(MpiHelp().c_str(), stdout);
      }
      std::fputs(parsed.out.c_str(), stdout);
      std::fputs(parsed.error.c_str(), stderr);
    }
    return parsed.exit_code;
  }
  const Invocation& invocation = *parsed.invocation;
  if (!invocation.output.plot_path.empty()) {
    if (root) {
      fmt::print(stderr,
                 "korvane-mpi: error: --plot is not available across ranks; "
                 "use --json\n");
    }
    return kExitUsage;
  }
  const int rank = world->rank();
  const int ranks = world->size();
  const MachineInfo machine = DescribeMachine();

  // Preparation: every rank checks its target or makes its scratch file;
  // then all learn together whether any rank failed, so that none waits at
  // the start barrier for a rank that is gone.
  CancelSwitch user_cancel;
  const SignalWatcher watcher(&user_cancel);
  std::string error;
  bool cancelled = false;
  std::optional<Prepared> prepared =
      invocation.command == Invocation::Command::kSuite
          ? PrepareSuite(invocation.suite, options, rank, user_cancel,
                         &cancelled, &error)
          : PrepareRun(world, invocation.run, options, user_cancel, &cancelled,
                       &error);
  std::unique_ptr<Engine> engine;
  if (prepared) engine = Engine::Create(&error);
  if (!engine) prepared.reset();
  // Each rank's reason or, when it is ready, its notices, one a line.
  std::string message;
  if (prepared) {
    for (const std::string& notice : prepared->notices) {
      message += notice + "\n";
    }
  } else {
    message = fmt::format("rank {} on {}: {}\n", rank, machine.host, error);
  }
  const uint32_t state = prepared ? 0 : cancelled ? 2 : 1;
  const std::vector<uint32_t> states = world->AllGather(state);
  const std::vector<std::string> messages = world->Gather(message);
  const bool ready = std::all_of(states.begin(), states.end(),
                                 [](uint32_t s) { return s == 0; });
  Report report;
  for (size_t r = 0; r < messages.size(); ++r) {
    for (size_t begin = 0, end = 0; begin < messages[r].size();
         begin = end + 1) {
      end = messages[r].find('\n', begin);
      const std::string line = messages[r].substr(begin, end - begin);
      if (!ready && states[r] != 0) {
        fmt::print(stderr, "korvane-mpi: {}\n", line);
      } else if (ready &&
                 std::find(report.notices.begin(), report.notices.end(),
                           line) == report.notices.end()) {
        report.notices.push_back(line);
      }
    }
  }
  if (!ready) {
    const bool failed =
        std::find(states.begin(), states.end(), 1u) != states.end();
    return failed ? kExitFailure : kExitCancelled;
  }
  for (RunPlan& plan : prepared->plans) ApplyTestHooks(rank, &plan);
  const std::vector<ClockOffset> clocks = world->SyncClocks(Now);

  // The tests, one after the other on every rank.
  report.request = invocation.run;
  report.command = invocation.command;
  report.suite = invocation.suite;
  report.machine = machine;
  report.target = prepared->target;
  MpiReport mpi_report;
  mpi_report.layout = Layout(invocation, options);
  mpi_report.options = options;
  for (const ClockOffset& clock : clocks) {
    mpi_report.clock.uncertainty_seconds =
        std::max(mpi_report.clock.uncertainty_seconds, clock.uncertainty);
  }
  DirectMode direct = invocation.suite.direct;
  bool direct_refused = false;
  bool failed = false;
  const bool suite = invocation.command == Invocation::Command::kSuite;
  const uint32_t passes = suite ? invocation.suite.passes : 1;
  uint32_t sequence = 0;  // the runs so far, which the end messages carry
  for (uint32_t test = 0; test < prepared->plans.size(); ++test) {
    for (uint32_t pass = 0; pass < passes && !failed && !cancelled; ++pass) {
      // Every rank goes on to the next run whatever the pause saw: a cancel
      // request ends that run at once on this rank, and so on every rank.
      if (suite && sequence > 0) {
        Pause(invocation.suite.interval_seconds, user_cancel);
      }
      RunPlan plan = prepared->plans[test];
      if (suite) {
        plan.direct = direct;
        if (direct == DirectMode::kOff && plan.mode == IoMode::kRead) {
          prepared->scratch->DropCache();
        }
      }
      LocalRun local = RunTest(world, engine.get(), plan, prepared->target,
                               sequence++, options, user_cancel);
      local.record.test = test;
      local.record.pass = pass;
      if (local.record.direct_refused) {
        direct = DirectMode::kOff;
        direct_refused = true;
      }
      for (const std::string& notice : local.record.notices) {
        if (std::find(report.notices.begin(), report.notices.end(), notice) ==
            report.notices.end()) {
          report.notices.push_back(notice);
        }
      }
      if (!suite && local.record.host_error.empty()) {
        report.options = SummarizeRun(local.record);
      }
      const std::vector<std::string> packed =
          world->Gather(Pack(local, machine.host, suite));
      if (root) {
        MpiTest& entry = mpi_report.tests.emplace_back();
        entry.name = plan.name;
        entry.test = test;
        entry.pass = pass;
        entry.sample_interval = local.record.config.latency_sample_interval;
        for (int r = 0; r < ranks; ++r) {
          entry.ranks.push_back(Unpack(packed[static_cast<size_t>(r)], r,
                                       clocks[static_cast<size_t>(r)]));
        }
        entry.aggregate = AggregateRanks(entry.ranks);
      }
      // Every rank knows how every run ended, so all stop at the same run.
      const auto any = [&local](EndKind kind) {
        return std::find(local.kinds.begin(), local.kinds.end(), kind) !=
               local.kinds.end();
      };
      failed = failed || any(EndKind::kFailed);
      cancelled = cancelled || any(EndKind::kCancelled);
    }
  }
  prepared->scratch.reset();  // the scratch file goes before anything else
  if (invocation.command == Invocation::Command::kSuite) {
    report.options = SummarizeSuite(invocation.suite, direct_refused);
  }
  cancelled = cancelled || user_cancel.requested();

  int status = failed ? kExitFailure : cancelled ? kExitCancelled : kExitOk;
  if (root) {
    report.cancelled = mpi_report.cancelled = cancelled;
    mpi_report.header = FormatHeader(report);
    // The lines for stderr first: after Ctrl-C, mpirun passes on only what
    // fits into the buffers between it and rank 0, about 10 KB of stdout.
    for (const std::string& notice : report.notices) {
      fmt::print(stderr, "{}\n", notice);
    }
    for (const MpiTest& entry : mpi_report.tests) {
      for (const RankRun& run : entry.ranks) {
        if (run.kind != EndKind::kFailed) continue;
        fmt::print(stderr, "korvane-mpi: rank {} on {} failed: {}\n", run.rank,
                   run.host, run.failure);
      }
    }
    if (cancelled) fmt::print(stderr, "korvane-mpi: cancelled\n");
    std::fflush(stderr);
    if (invocation.output.json) {
      // On one line when cancelled, for the same reason.
      const nlohmann::ordered_json document =
          BuildMpiJson(mpi_report, BuildJson(report));
      fmt::print("{}\n", document.dump(cancelled ? -1 : 2));
    } else {
      fmt::print("{}", FormatMpiTable(mpi_report));
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      fmt::print(stderr, "korvane-mpi: cannot write the output: {}\n",
                 std::strerror(errno));
      if (status == kExitOk) status = kExitFailure;
    }
  }
  return status;
}

}  // namespace

int Main(int argc, char** argv) {
  // Before MPI and any thread exist, so that every thread inherits the mask
  // and SIGTERM from mpirun (which it sends for Ctrl-C) becomes a cancel.
  BlockTerminationSignals();
  std::signal(SIGPIPE, SIG_IGN);
  int provided = 0;
  if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) !=
      MPI_SUCCESS) {
    std::fputs("korvane-mpi: MPI_Init_thread failed\n", stderr);
    return kExitFailure;
  }
  World world;
  int status = kExitFailure;
  try {
    status = Job(&world, std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& exception) {
    // The other ranks may be waiting for this one in a collective.
    fmt::print(stderr, "korvane-mpi: rank {}: {}\n", world.rank(),
               exception.what());
    world.Abort(kExitFailure);
  }
  MPI_Finalize();
  // Only rank 0 ends with the job's status. mpirun ends the whole job as
  // soon as any process exits with another status than 0, and would then
  // drop what of rank 0's output it has not yet passed on.
  return world.rank() == 0 ? status : kExitOk;
}

}  // namespace kni::cli::mpi
