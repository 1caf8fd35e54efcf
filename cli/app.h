// The `korvane` program: the default suite, a single run, and the way from
// the command line to the output and the exit status.
#ifndef KORVANE_CLI_APP_H_
#define KORVANE_CLI_APP_H_

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine.h"
#include "plan.h"
#include "progress.h"
#include "report.h"

namespace kni::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCancelled = 130;  // 128 + SIGINT, as shells report

// The suite's eight runs on the scratch file at path: sequential 1 MiB at
// queue depth 8 and 1, random 4 KiB at queue depth 32 and 1, all reads
// first, then the same as writes.
std::vector<RunPlan> SuiteRuns(const SuitePlan& suite, const std::string& path);

// Waits seconds, or less when a cancel request comes; false then.
bool Pause(double seconds, const CancelSwitch& cancel);

// The notices a target's own state calls for: a path that is not UTF-8, a
// file with holes.
void NoteTarget(const TargetInfo& target, std::vector<std::string>* notices);

struct Outcome {
  Report report;
  int exit_code = kExitOk;
  std::vector<std::string> errors;  // for stderr, one line each
};

// Told when each of the suite's tests has ended, all its passes done, with
// the report so far.
using TestDone = std::function<void(const Report& report, uint32_t test)>;

// Runs the suite: creates and fills the scratch file, runs each of the eight
// tests suite.passes times, pausing suite.interval_seconds before each run
// but the first, until a run fails or a cancel request comes; the file goes
// with the program.
Outcome RunSuite(const SuitePlan& suite, Engine* engine, CancelSwitch* cancel,
                 ProgressLine* progress, const TestDone& test_done = nullptr);

// Runs one plan on its target. A write run's target must already exist.
Outcome RunSingle(const RunPlan& plan, Engine* engine, CancelSwitch* cancel,
                  ProgressLine* progress);

// The whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace kni::cli

#endif  // KORVANE_CLI_APP_H_
