/*
 * Carries one invocation from the command line to an exit status: parsing, opening the picture
 * output, creating the engine, running a suite or a single run, then printing. Both kinds of run
 * build an Outcome, whose report feeds the table, the JSON document and the picture, and whose
 * errors and exit code Main may still add to before it prints and returns them. A single cancel
 * switch is shared by the fills, the pauses and the engine, so a request stops whichever is under
 * way. The picture's file is opened before the engine exists and written after the runs are over.
 */
#include "app.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "options.h"
#include "platform/host_os.h"
#include "signals.h"
#include "system_info.h"
#include "target.h"

namespace kni::cli {
namespace {

// Appends in order of first appearance and skips exact repeats, so a notice that each of a suite's
// runs raises is shown once.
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
  // A cancelled run adds no error line, while each failed one does, with the test's name in front
  // when a suite has several tests to tell apart.
  Report& report = outcome->report;
  for (const RunRecord& run : report.runs) {
    if (run.cancelled()) {
      report.cancelled = true;
    } else if (!run.ok()) {
      outcome->errors.push_back(
          report.command == Invocation::Command::kSuite
              ? fmt::format("{}: {}", run.plan.name, FormatFailure(run))
              : FormatFailure(run));
      outcome->exit_code = kExitFailure;
    }
  }
  // A request that arrives in a pause between runs leaves no cancelled record behind, so the
  // switch itself has to be asked as well.
  if (cancel.requested()) report.cancelled = true;
  // Comes after the loop so that it overwrites a failure status set there; the failure's
  // description stays in the errors.
  if (report.cancelled) outcome->exit_code = kExitCancelled;
}

Outcome NewOutcome(Invocation::Command command) {
  Outcome outcome;
  outcome.report.command = command;
  outcome.report.machine = DescribeMachine();
  // An empty string means there is nothing to tell the user about the I/O path.
  const std::string io_path = IoPathNotice(outcome.report.machine);
  if (!io_path.empty()) outcome.report.notices.push_back(io_path);
  return outcome;
}

// Ends the program before any run, with the failure in the report too, so
// that a JSON document carries it.
Outcome Fail(Outcome outcome, const HostFailure& failure) {
  outcome.errors.push_back(failure.message);
  outcome.report.failure = failure;
  outcome.exit_code = kExitFailure;
  return outcome;
}

// For a cancel during preparation, when no run has been recorded; it sets the status itself
// because these paths return without reaching Conclude.
Outcome Cancelled(Outcome outcome, const char* during) {
  outcome.report.cancelled = true;
  outcome.errors.push_back(fmt::format("cancelled while {}", during));
  outcome.exit_code = kExitCancelled;
  return outcome;
}

// Shows the progress of a fill on the progress line, at most five times a
// second.
std::function<void(uint64_t)> FillProgress(ProgressLine* progress,
                                           std::string what, uint64_t size) {
  // Held through a shared pointer because the lambda's own captures are const when it is called
  // and std::function may copy it; all copies then keep one redraw time. It starts at the present,
  // so the first call draws at once.
  auto next_redraw = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::now());
  return [progress, what = std::move(what), size, next_redraw](uint64_t done) {
    const auto now = std::chrono::steady_clock::now();
    if (now < *next_redraw) return;
    *next_redraw = now + std::chrono::milliseconds(200);
    // The amount done is cut to whole MiB, so 5.7 MiB shows as 5 MiB.
    progress->Show(fmt::format("{}: {} of {}", what,
                               FormatSize(done / kMiB * kMiB),
                               FormatSize(size)));
  };
}

}  // namespace

// Sleeps in slices of 20 ms so that a cancel request is noticed soon after it is made. Returns
// false when cancelled; with zero seconds the loop is skipped and the result just reports the
// switch.
bool Pause(double seconds, const CancelSwitch& cancel) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cancel.requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !cancel.requested();
}

void NoteTarget(const TargetInfo& target, std::vector<std::string>* notices) {
  if (!target.path_is_utf8) {
    notices->push_back(fmt::format(
        "note: the path {} is not valid UTF-8; the JSON document and the "
        "picture show each invalid byte as U+FFFD",
        ReplaceInvalidUtf8(target.path)));
  }
  if (target.has_holes) {
    // Picks a block size for the suggested command that divides the file: 10 MiB gives 1m with a
    // count of 10, while 10 MiB plus 4 KiB gives 4k with a count of 2561.
    const bool whole_mib = target.size % kMiB == 0;
    notices->push_back(fmt::format(
        "warning: {} has holes (ranges never written), which read as zeros "
        "from memory rather than from the device; fill it first, for "
        "example with `korvane run {} --mode write --bs {} --count {}`",
        target.path, target.path, whole_mib ? "1m" : "4k",
        target.size / (whole_mib ? kMiB : 4 * kKiB)));
  }
}

namespace {

// An output named on the command line, opened before the first run so that
// a bad path costs nothing; "-" is standard output. Thread-compatible.
class OutputFile {
 public:
  static std::unique_ptr<OutputFile> Open(const std::string& path,
                                          std::string* error) {
    if (path == "-")
      return std::unique_ptr<OutputFile>(new OutputFile(path, stdout));
    // Opening up front makes an unwritable path fail before any time is spent on runs.
    std::FILE* stream = os::OpenForWriting(path);
    if (stream == nullptr) {
      *error = fmt::format("cannot write {}: {}", path, std::strerror(errno));
      return nullptr;
    }
    return std::unique_ptr<OutputFile>(new OutputFile(path, stream));
  }
  // Closes a file that Finish was not called for, as when an exception ends Main early. Standard
  // output is not owned and stays open.
  ~OutputFile() {
    if (stream_ != stdout) std::fclose(stream_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool is_stdout() const { return stream_ == stdout; }

  // Writes text and closes the file (flushes standard output); false with
  // the reason when any of it failed.
  bool Finish(const std::string& text, std::string* error) {
    const bool written =
        std::fwrite(text.data(), 1, text.size(), stream_) == text.size();
    // The flush stands before the test of written so that it runs even after a short write.
    bool ok = std::fflush(stream_) == 0 && written;
    if (stream_ != stdout) {
      ok = std::fclose(stream_) == 0 && ok;
      // Marks the file as closed, so that the destructor does not close it a second time. From
      // here on is_stdout() returns true for a file too, so it must be asked before Finish.
      stream_ = stdout;
    }
    if (!ok) {
      *error = fmt::format("cannot write {}: {}", path_, std::strerror(errno));
    }
    return ok;
  }

 private:
  OutputFile(std::string path, std::FILE* stream)
      : path_(std::move(path)), stream_(stream) {}
  std::string path_;
  std::FILE* stream_;
};

}  // namespace

// Builds eight plans, the four profiles as reads and then the same four as writes. The position in
// the result is the test number that RunSuite records and reports by.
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
      // Equal bounds give each run a fixed length.
      plan.min_seconds = plan.max_seconds = suite.seconds;
      plan.direct = suite.direct;
      // Set last, since the name is derived from the fields filled in above.
      plan.name = DescribeRun(plan);
      plans.push_back(plan);
    }
  }
  return plans;
}

Outcome RunSuite(const SuitePlan& suite, Engine* engine, CancelSwitch* cancel,
                 ProgressLine* progress, const TestDone& test_done) {
  Outcome outcome = NewOutcome(Invocation::Command::kSuite);
  Report& report = outcome.report;
  report.suite = suite;
  report.options = SummarizeSuite(suite, /*direct_refused=*/false);

  // Whole MiB only: 10.5 MiB becomes 10 MiB, and the notice below tells the user.
  const uint64_t size = suite.file_size / kMiB * kMiB;
  if (size != suite.file_size) {
    report.notices.push_back(
        fmt::format("note: --size {} rounded down to {}, a whole number of the "
                    "sequential tests' 1 MiB blocks",
                    FormatSize(suite.file_size), FormatSize(size)));
  }
  HostFailure failure;
  const std::unique_ptr<ScratchFile> scratch =
      ScratchFile::Create(suite.dir, size, &failure);
  if (!scratch) return Fail(std::move(outcome), failure);
  const FillOutcome filled = scratch->Fill(
      [cancel] { return cancel->requested(); },
      FillProgress(progress, "preparing the scratch file", size), &failure);
  // Takes the progress line away before any of the outcomes below is handled, so that no message
  // lands on it.
  progress->Clear();
  if (filled == FillOutcome::kCancelled) {
    return Cancelled(std::move(outcome), "preparing the scratch file");
  }
  if (filled == FillOutcome::kFailed) return Fail(std::move(outcome), failure);
  std::optional<TargetInfo> target =
      InspectTarget(scratch->path(), IoMode::kRead, /*force=*/false, &failure);
  if (!target) return Fail(std::move(outcome), failure);
  // The file has no name; the user knows it by its directory.
  target->path = suite.dir;
  target->filesystem = DescribeFileSystem(suite.dir);
  target->alias = scratch->alias();
  report.target = *target;

  // The plans keep the scratch file's real path, although the target's path shown to the user was
  // replaced by the directory above.
  std::vector<RunPlan> plans = SuiteRuns(suite, scratch->path());
  for (const RunPlan& plan : plans) report.tests.push_back(plan.name);
  // Outlives the loops: once a run reports direct I/O refused, the passes and tests after it go
  // straight to buffered I/O.
  DirectMode direct = suite.direct;
  bool refused = false;
  bool stop = false;
  for (uint32_t test = 0; test < plans.size() && !stop; ++test) {
    for (uint32_t pass = 0; pass < suite.passes && !stop; ++pass) {
      // Pauses between runs but not before the very first, where test and pass are both 0.
      if (test + pass > 0 && !Pause(suite.interval_seconds, *cancel)) break;
      if (cancel->requested()) break;
      RunPlan plan = plans[test];
      plan.direct = direct;
      // Pages left in memory by the fill or an earlier run would otherwise serve a buffered read
      // in place of the device.
      if (direct == DirectMode::kOff && plan.mode == IoMode::kRead) {
        scratch->DropCache();
      }
      // Runs left after this one, for the remaining time. With 8 tests of 3 passes, test 2 and
      // pass 1 give (8 - 2) * 3 - 1 - 1 = 16: 7 runs came before, this is the 8th of 24.
      const uint32_t runs_after =
          (static_cast<uint32_t>(plans.size()) - test) * suite.passes - pass -
          1;
      progress->SetPlace(
          {suite.passes > 1 ? fmt::format("{}/{}, pass {}/{}", test + 1,
                                          plans.size(), pass + 1, suite.passes)
                            : fmt::format("{}/{}", test + 1, plans.size()),
           runs_after * (PlannedSeconds(plan) + suite.interval_seconds)});
      RunRecord record = engine->Run(plan, *target, cancel, progress);
      record.test = test;
      record.pass = pass;
      if (record.direct_refused) {
        direct = DirectMode::kOff;
        refused = true;
        report.options = SummarizeSuite(suite, refused);
      }
      AddNotices(record.notices, &report.notices);
      // Read before the record is moved into the report. A run that is not ok ends the whole
      // suite, not just its test.
      stop = !record.ok();
      report.runs.push_back(std::move(record));
    }
    // A break out of the passes leaves stop unset, so without this the next test would begin.
    if (cancel->requested()) stop = true;
    // Called for a test cut short as well, even one without a single run; the callback has to cope
    // with a test that has no figures.
    if (test_done) test_done(report, test);
  }
  Conclude(*cancel, &outcome);
  return outcome;
}

Outcome RunSingle(const RunPlan& plan, Engine* engine, CancelSwitch* cancel,
                  ProgressLine* progress) {
  Outcome outcome = NewOutcome(Invocation::Command::kRun);
  Report& report = outcome.report;
  report.request = plan;
  // Stays default-constructed for the null target, which has no file to inspect.
  TargetInfo target;
  if (!plan.null_target) {
    HostFailure failure;
    // Zero means that the target is to be used as it stands. Creation comes before the inspection
    // below, so that the new file is what gets inspected.
    if (plan.create_size != 0) {
      const FillOutcome created = CreateFilledFile(
          plan.target, plan.create_size,
          [cancel] { return cancel->requested(); },
          FillProgress(progress, fmt::format("creating {}", plan.target),
                       plan.create_size),
          &failure);
      progress->Clear();
      if (created == FillOutcome::kCancelled) {
        return Cancelled(std::move(outcome), "creating the target");
      }
      if (created == FillOutcome::kFailed) {
        return Fail(std::move(outcome), failure);
      }
    }
    std::optional<TargetInfo> inspected =
        InspectTarget(plan.target, plan.mode, plan.force, &failure);
    if (!inspected) return Fail(std::move(outcome), failure);
    target = *inspected;
    NoteTarget(target, &report.notices);
  }
  report.target = target;
  RunRecord record = engine->Run(plan, target, cancel, progress);
  AddNotices(record.notices, &report.notices);
  // The summary is drawn from the record, and is left out when the run ended in a host error.
  if (record.host_error.empty()) report.options = SummarizeRun(record);
  report.runs.push_back(std::move(record));
  Conclude(*cancel, &outcome);
  return outcome;
}

int Main(int argc, char** argv) {
  os::PrepareProcess();

  const ParseOutcome parsed =
      ParseCommandLine(std::vector<std::string>(argv, argv + argc));
  std::fputs(parsed.out.c_str(), stdout);
  std::fputs(parsed.error.c_str(), stderr);
  if (!parsed.invocation) {
    // The text written above may still sit in the buffer, so a full disk shows up at the flush;
    // ferror catches a write that failed earlier.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      fmt::print(stderr, "korvane: cannot write standard output: {}\n",
                 std::strerror(errno));
      return kExitFailure;
    }
    return parsed.exit_code;
  }
  const Invocation& invocation = *parsed.invocation;

  try {
    std::string error;
    std::unique_ptr<OutputFile> plot;
    if (!invocation.output.plot_path.empty()) {
      plot = OutputFile::Open(invocation.output.plot_path, &error);
      if (!plot) {
        fmt::print(stderr, "korvane: {}\n", error);
        return kExitFailure;
      }
    }
    const std::unique_ptr<Engine> engine = Engine::Create(&error);
    if (!engine) {
      fmt::print(stderr, "korvane: {}\n", error);
      return kExitFailure;
    }
    CancelSwitch cancel;
    // Declared after the switch it points to, so that it is destroyed first.
    const SignalWatcher watcher(&cancel);
    ProgressLine progress(stderr, os::IsTerminal(stderr));

    // The table gives way to a picture on standard output.
    std::FILE* table = plot && plot->is_stdout() ? stderr : stdout;
    // The suite's table grows a row as each test ends, the header coming
    // with the first row that has figures.
    bool head_printed = false;
    const TestDone print_row = [&](const Report& report, uint32_t test) {
      const std::string row = FormatTableRow(report, test);
      // A test that yielded no figures prints neither a row nor the header.
      if (row.empty()) return;
      // Removes the progress line first, since on a terminal it would share the line with the row.
      progress.Clear();
      if (!head_printed) std::fputs(FormatTableHead(report).c_str(), table);
      head_printed = true;
      std::fputs(row.c_str(), table);
      std::fflush(table);
    };
    // With JSON the suite gets an empty callback, so no row is printed and head_printed stays
    // false. A single run has no callback and its table is printed whole below.
    Outcome outcome =
        invocation.command == Invocation::Command::kSuite
            ? RunSuite(invocation.suite, engine.get(), &cancel, &progress,
                       invocation.output.json ? TestDone() : print_row)
            : RunSingle(invocation.run, engine.get(), &cancel, &progress);
    const Report& report = outcome.report;

    for (const std::string& notice : report.notices) {
      fmt::print(stderr, "{}\n", notice);
    }
    // True only if rows were already printed, which leaves just the end of the table to add.
    if (head_printed) {
      std::fputs(FormatTableTail(report).c_str(), table);
    } else if (invocation.output.json) {
      // Any path bytes at all may appear in the document's strings; those
      // that are not UTF-8 become U+FFFD, so that the document stays valid.
      std::fputs((BuildJson(report).dump(
                      2, ' ', false, nlohmann::json::error_handler_t::replace) +
                  "\n")
                     .c_str(),
                 stdout);
    } else {
      std::fputs(FormatTable(report).c_str(), table);
    }
    // Comes before the flush check below because the picture may itself go to standard output.
    if (plot && !plot->Finish(RenderSvg(report), &error)) {
      outcome.errors.push_back(error);
      // Only a success is turned into a failure, so that a cancelled status is kept.
      if (outcome.exit_code == kExitOk) outcome.exit_code = kExitFailure;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      outcome.errors.push_back(fmt::format("cannot write standard output: {}",
                                           std::strerror(errno)));
      if (outcome.exit_code == kExitOk) outcome.exit_code = kExitFailure;
    }
    // Printed after both output checks, which may add errors of their own.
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
