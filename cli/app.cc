#include "app.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <fstream>

#include "options.h"
#include "signals.h"
#include "system_info.h"
#include "target.h"

namespace kni::cli {
namespace {

void AddNotices(const std::vector<std::string>& notices,
                std::vector<std::string>* into) {
  for (const std::string& notice : notices) {
    if (std::find(into->begin(), into->end(), notice) == into->end()) {
      into->push_back(notice);
    }
  }
}

// Sets the exit status from the runs: a cancel request wins, then a failure
// of any run, whose description goes to the errors.
void Conclude(const CancelSwitch& cancel, Outcome* outcome) {
  Report& report = outcome->report;
  for (const RunRecord& run : report.runs) {
    if (run.cancelled()) {
      report.cancelled = true;
    } else if (!run.ok()) {
      outcome->errors.push_back(FormatFailure(run));
      outcome->exit_code = kExitFailure;
    }
  }
  if (cancel.requested()) report.cancelled = true;
  if (report.cancelled) outcome->exit_code = kExitCancelled;
}

Outcome NewOutcome(Invocation::Command command) {
  Outcome outcome;
  outcome.report.command = command;
  outcome.report.machine = DescribeMachine();
  return outcome;
}

Outcome Fail(Outcome outcome, std::string error) {
  outcome.errors.push_back(std::move(error));
  outcome.exit_code = kExitFailure;
  return outcome;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream << text;
  stream.close();
  return static_cast<bool>(stream);
}

}  // namespace

std::vector<RunPlan> SuiteRuns(const SuitePlan& suite,
                               const std::string& path) {
  struct Profile {
    OffsetPattern pattern;
    uint32_t block_size;
    uint32_t queue_depth;
  };
  static constexpr Profile kProfiles[] = {
      {OffsetPattern::kSequential, kMiB, 8},
      {OffsetPattern::kSequential, kMiB, 1},
      {OffsetPattern::kRandom, 4 * kKiB, 32},
      {OffsetPattern::kRandom, 4 * kKiB, 1},
  };
  std::vector<RunPlan> plans;
  for (const IoMode mode : {IoMode::kRead, IoMode::kWrite}) {
    for (const Profile& profile : kProfiles) {
      RunPlan plan;
      plan.target = path;
      plan.mode = mode;
      plan.pattern = profile.pattern;
      plan.block_size = profile.block_size;
      plan.queue_depth = profile.queue_depth;
      plan.workers = suite.workers;
      plan.min_seconds = plan.max_seconds = suite.seconds;
      plan.direct = suite.direct;
      plan.name = DescribeRun(plan);
      plans.push_back(plan);
    }
  }
  return plans;
}

Outcome RunSuite(const SuitePlan& suite, Engine* engine, CancelSwitch* cancel,
                 ProgressLine* progress) {
  Outcome outcome = NewOutcome(Invocation::Command::kSuite);
  Report& report = outcome.report;
  report.suite = suite;
  report.options = SummarizeSuite(suite, /*direct_refused=*/false);

  const uint64_t size = suite.file_size / kMiB * kMiB;
  std::string error;
  const std::unique_ptr<ScratchFile> scratch =
      ScratchFile::Create(suite.dir, size, &error);
  if (!scratch) return Fail(std::move(outcome), error);
  auto next_redraw = std::chrono::steady_clock::now();
  const auto show_fill = [progress, size, &next_redraw](uint64_t done) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_redraw) return;
    next_redraw = now + std::chrono::milliseconds(200);
    progress->Show(fmt::format("preparing the scratch file: {} of {}",
                               FormatSize(done / kMiB * kMiB),
                               FormatSize(size)));
  };
  const ScratchFile::FillOutcome filled = scratch->Fill(
      [cancel] { return cancel->requested(); }, show_fill, &error);
  progress->Clear();
  if (filled == ScratchFile::FillOutcome::kCancelled) {
    report.cancelled = true;
    outcome.errors.push_back("cancelled while preparing the scratch file");
    outcome.exit_code = kExitCancelled;
    return outcome;
  }
  if (filled == ScratchFile::FillOutcome::kFailed) {
    return Fail(std::move(outcome), error);
  }
  std::optional<TargetInfo> target =
      InspectTarget(scratch->path(), IoMode::kRead, /*force=*/false, &error);
  if (!target) return Fail(std::move(outcome), error);
  report.target = *target;

  DirectMode direct = suite.direct;
  bool refused = false;
  for (RunPlan& plan : SuiteRuns(suite, scratch->path())) {
    if (cancel->requested()) break;
    plan.direct = direct;
    if (direct == DirectMode::kOff && plan.mode == IoMode::kRead) {
      scratch->DropCache();
    }
    RunRecord record = engine->Run(plan, *target, cancel, progress);
    if (record.direct_refused) {
      direct = DirectMode::kOff;
      refused = true;
    }
    AddNotices(record.notices, &report.notices);
    const bool stop = !record.ok();
    report.runs.push_back(std::move(record));
    if (stop) break;
  }
  report.options = SummarizeSuite(suite, refused);
  Conclude(*cancel, &outcome);
  return outcome;
}

Outcome RunSingle(const RunPlan& plan, Engine* engine, CancelSwitch* cancel,
                  ProgressLine* progress) {
  Outcome outcome = NewOutcome(Invocation::Command::kRun);
  Report& report = outcome.report;
  TargetInfo target;
  if (!plan.null_target) {
    std::string error;
    std::optional<TargetInfo> inspected =
        InspectTarget(plan.target, plan.mode, plan.force, &error);
    if (!inspected) return Fail(std::move(outcome), error);
    target = *inspected;
  }
  report.target = target;
  RunRecord record = engine->Run(plan, target, cancel, progress);
  AddNotices(record.notices, &report.notices);
  if (record.host_error.empty()) report.options = SummarizeRun(record);
  report.runs.push_back(std::move(record));
  Conclude(*cancel, &outcome);
  return outcome;
}

int Main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  BlockTerminationSignals();
  std::signal(SIGPIPE, SIG_IGN);

  const ParseOutcome parsed =
      ParseCommandLine(std::vector<std::string>(argv, argv + argc));
  std::fputs(parsed.out.c_str(), stdout);
  std::fputs(parsed.error.c_str(), stderr);
  if (!parsed.invocation) return parsed.exit_code;
  const Invocation& invocation = *parsed.invocation;

  try {
    std::string error;
    const std::unique_ptr<Engine> engine = Engine::Create(&error);
    if (!engine) {
      fmt::print(stderr, "korvane: {}\n", error);
      return kExitFailure;
    }
    CancelSwitch cancel;
    const SignalWatcher watcher(&cancel);
    ProgressLine progress(stderr, isatty(STDERR_FILENO) == 1);

    Outcome outcome =
        invocation.command == Invocation::Command::kSuite
            ? RunSuite(invocation.suite, engine.get(), &cancel, &progress)
            : RunSingle(invocation.run, engine.get(), &cancel, &progress);
    const Report& report = outcome.report;

    for (const std::string& notice : report.notices) {
      fmt::print(stderr, "{}\n", notice);
    }
    if (invocation.output.json) {
      fmt::print("{}\n", BuildJson(report).dump(2));
    } else if (!report.runs.empty()) {
      fmt::print("{}", FormatTable(report));
    }
    std::fflush(stdout);
    const std::string& plot = invocation.output.plot_path;
    if (!plot.empty() && !report.runs.empty() &&
        !WriteFile(plot, RenderSvg(report))) {
      outcome.errors.push_back(fmt::format("cannot write {}", plot));
      if (outcome.exit_code == kExitOk) outcome.exit_code = kExitFailure;
    }
    for (const std::string& line : outcome.errors) {
      fmt::print(stderr, "korvane: {}\n", line);
    }
    if (report.cancelled) fmt::print(stderr, "korvane: cancelled\n");
    return outcome.exit_code;
  } catch (const std::exception& exception) {
    fmt::print(stderr, "korvane: {}\n", exception.what());
    return kExitFailure;
  }
}

}  // namespace kni::cli
