// The three presentations of results: the table for people, one JSON
// document for programs and an SVG picture. Pure functions over a Report.
#ifndef KORVANE_CLI_REPORT_H_
#define KORVANE_CLI_REPORT_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"
#include "plan.h"
#include "system_info.h"
#include "target.h"

namespace kni::cli {

struct Report {
  Invocation::Command command = Invocation::Command::kSuite;
  SuitePlan suite;  // the suite's settings, for the suite only
  RunPlan request;  // what a single run asked for, for `run` only
  std::vector<std::string> tests;  // the suite's tests in order, for rows
  MachineInfo machine;
  TargetInfo target;    // for the suite: the scratch file
  std::string options;  // the settings in words, for the header line
  std::vector<RunRecord> runs;
  bool cancelled = false;
  std::vector<std::string> notices;
  // Set when the program stopped before any run: the target refused, the
  // scratch file not made.
  std::optional<HostFailure> failure;
};

// A latency in microseconds as the table shows it: one decimal, none from
// 100000 on.
std::string FormatMicros(double value);

// The suite's settings in words: "5 s per test, 1 worker, direct I/O".
std::string SummarizeSuite(const SuitePlan& suite, bool direct_refused);

// A single run's settings in words, from the record of what was performed.
std::string SummarizeRun(const RunRecord& run);

// One line: program, machine, file system, target size and the options.
std::string FormatHeader(const Report& report);

// The header line, then one row per test that has figures: MB/s (decimal),
// IOPS, mean and 99th-percentile latency in microseconds of its best pass
// (by MB/s), and the median MB/s over its passes when there are several.
// Cancelled and failed runs are marked; a single run adds its latency
// figures. Empty when no run has figures.
std::string FormatTable(const Report& report);

// The table in pieces, for printing each row as its test ends: the header
// and column lines, the row of one test ("" when it has no figures), and
// what follows the rows.
std::string FormatTableHead(const Report& report);
std::string FormatTableRow(const Report& report, uint32_t test);
std::string FormatTableTail(const Report& report);

// What a failed run's failure means for the user, with the path, then the
// library's status, message and OS error code: "cannot open ro.bin for
// writing: Operation not permitted (status 4, CreateFileW failed, OS error
// 1)"; the host's own message when the library was not called.
std::string FormatFailure(const RunRecord& run);

// Every figure: configuration, result, worker records, latency percentiles
// and the throughput windows of each run.
nlohmann::ordered_json BuildJson(const Report& report);

// One element of the document's "runs": every figure of one run, or the
// host's message when the library was not called; in_suite adds the test's
// and the pass's numbers. Also the per-rank record of korvane-mpi.
nlohmann::ordered_json RunJson(const RunRecord& run, bool in_suite);

// Percentiles from the stored samples, with what they cover: count of
// timed_ios, every sample_interval-th I/O of each worker. Minimum, mean and
// maximum over every timed I/O are the result record's.
nlohmann::ordered_json PercentilesJson(const Percentiles& percentiles,
                                       uint64_t timed_ios,
                                       uint32_t sample_interval);

// Per run, throughput over time from the windows and a histogram of the
// stored latencies, as a standalone SVG document.
std::string RenderSvg(const Report& report);

}  // namespace kni::cli

#endif  // KORVANE_CLI_REPORT_H_
