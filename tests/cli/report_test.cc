// The table, the failure text, the JSON document and the SVG picture, from
// records with known figures.
#include "report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host_os.h"

namespace kni::cli {
namespace {

using nlohmann::json;

// Builds a run whose figures agree with each other, so a test can predict each printed value. The
// status changes only the status field and, for a cancelled run, the message; the figures stay.
// Tests that need a run without I/O clear the counts themselves.
RunRecord SampleRun(const std::string& name, uint32_t status) {
  RunRecord run;
  run.plan.name = name;
  run.plan.target = "/data/file.bin";
  run.target.path = "/data/file.bin";
  run.target.kind = TargetKind::kRegularFile;
  run.config.struct_size = sizeof(korvane_native_config);
  run.config.api_version = KORVANE_NATIVE_API_VERSION;
  run.config.io_mode = 0;
  run.config.flags = KORVANE_FLAG_NATIVE_DIRECT_IO |
                     KORVANE_FLAG_NATIVE_LATENCY_SAMPLES |
                     KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
  run.config.block_size = 4096;
  run.config.queue_depth = 32;
  run.config.worker_count = 2;
  run.config.min_seconds = run.config.max_seconds = 5;
  run.config.logical_sector_size = 512;
  run.config.payload_entropy_ppm = 1'000'000;
  run.config.throughput_window_bytes = 1 << 20;
  run.config.random_address_span = 1 << 30;
  run.offset_count = 64;
  korvane_native_result& result = run.result;
  result.struct_size = sizeof(korvane_native_result);
  result.api_version = KORVANE_NATIVE_API_VERSION;
  result.status = status;
  result.worker_count = 2;
  result.queue_depth = 32;
  // 100000 I/Os of 4096 bytes are 409600000 bytes; over 5 s that is 20000 I/Os and 81.92 million
  // bytes a second, the values set below.
  result.bytes_transferred = 409'600'000;
  result.operations_completed = result.operations_submitted = 100'000;
  result.latency_samples_stored = 4;
  result.windows_recorded = 2;
  result.elapsed_seconds = 5;
  result.iops = 20'000;
  result.megabytes_per_second = 81.92;
  result.latency_min_us = 10;
  result.latency_mean_us = 123.25;
  result.latency_max_us = 900;
  // Other failing statuses get no message here; the tests that need one copy it in afterwards.
  if (status == KORVANE_NATIVE_CANCELLED) {
    std::strcpy(result.message, "cancelled");
  }
  // The two workers share one array of samples. Each owns a slice of two, starting at 0 and 2, so
  // worker 0 holds 10 and 20 and worker 1 holds 30 and 900. Their 50000 operations each add up to
  // the result's 100000.
  for (uint32_t i = 0; i < 2; ++i) {
    korvane_native_worker_result worker{};
    worker.struct_size = sizeof(worker);
    worker.worker_index = i;
    worker.queue_depth = 32;
    worker.latency_clock_mode = 1;
    worker.latency_slice_start = i * 2;
    worker.latency_samples_stored = 2;
    worker.operations_completed = 50'000;
    run.workers.push_back(worker);
  }
  run.latencies = {10, 20, 30, 900};
  // Computed from the samples rather than typed in, so it has to follow the line that sets them. A
  // test that changes the samples must compute it again.
  run.percentiles = ComputePercentiles(run.latencies);
  // Window byte counts are running totals: the last one equals bytes_transferred and its time
  // equals the elapsed 5 seconds.
  run.windows = {{200'000'000, 2.5}, {409'600'000, 5.0}};
  return run;
}

// A suite report with one finished run. Tests take it by value and change their own copy.
Report SampleReport() {
  Report report;
  report.command = Invocation::Command::kSuite;
  report.suite.dir = "/data";
  report.suite.file_size = kGiB;
  report.suite.seconds = 5;
  report.machine = {"box", "Some CPU", 8, "Linux 6.1.0 x86_64", ""};
  report.target.path = "/data/korvane-scratch.tmp";
  report.target.kind = TargetKind::kRegularFile;
  report.target.size = kGiB;
  report.target.filesystem = {"xfs", "/dev/nvme0n1p1", "/data"};
  // The option text is made from the suite plan at this moment and does not follow later changes.
  // A test that edits the plan has to call SummarizeSuite again.
  report.options = SummarizeSuite(report.suite, false);
  report.runs.push_back(SampleRun("rnd 4KiB QD32 read", KORVANE_NATIVE_OK));
  return report;
}

TEST(ReportTest, HeaderNamesMachineFileSystemSizeAndOptions) {
  const std::string header = FormatHeader(SampleReport());
  for (const char* part :
       {"korvane ", "machine: box (Some CPU, 8 CPUs, Linux 6.1.0 x86_64)",
        "fs: xfs on /dev/nvme0n1p1", "file: 1 GiB",
        "5 s per test, 1 worker, direct I/O"}) {
    EXPECT_NE(header.find(part), std::string::npos) << part << "\n" << header;
  }
  // The header must stay a single line, without even a newline at its end.
  EXPECT_EQ(header.find('\n'), std::string::npos);
}

// The second argument says that direct I/O was refused. The last case turns direct I/O off in the
// plan, and then the text has to say "buffered" without speaking of a refusal nobody met.
TEST(ReportTest, SuiteSummaryNamesTheFallback) {
  SuitePlan suite;
  suite.seconds = 2;
  suite.workers = 4;
  EXPECT_EQ(SummarizeSuite(suite, false),
            "2 s per test, 4 workers, direct I/O");
  EXPECT_EQ(SummarizeSuite(suite, true),
            "2 s per test, 4 workers, buffered I/O (direct I/O refused)");
  suite.direct = DirectMode::kOff;
  EXPECT_EQ(SummarizeSuite(suite, false),
            "2 s per test, 4 workers, buffered I/O");
}

TEST(ReportTest, TableRowsHoldTheFiguresAndMarkCancelledRuns) {
  Report report = SampleReport();
  report.runs.push_back(
      SampleRun("rnd 4KiB QD1 read", KORVANE_NATIVE_CANCELLED));
  // Records that share a test number are passes of the same test and are merged into one row, so
  // each run here gets a number of its own.
  report.runs.back().test = 1;
  // A record with host_error set and no result stands for a test that never started. It must give
  // no row, because a row of zeros would look like a measurement.
  RunRecord unrun;
  unrun.plan.name = "never ran";
  unrun.host_error = "the region holds no whole block";
  unrun.test = 2;
  report.runs.push_back(unrun);
  report.cancelled = true;
  const std::string table = FormatTable(report);
  EXPECT_NE(table.find("MB/s"), std::string::npos);
  EXPECT_NE(table.find("IOPS"), std::string::npos);
  EXPECT_NE(table.find("mean µs"), std::string::npos);
  EXPECT_NE(table.find("p99 µs"), std::string::npos);
  // MB/s, IOPS, mean and p99 (the nearest rank of 4 samples: the 4th).
  EXPECT_NE(table.find("rnd 4KiB QD32 read"), std::string::npos);
  // 81.92 is shown as 81.9. 123.25 is exact in binary and so lies halfway between two results; it
  // rounds to the even digit, giving 123.2 and not 123.3.
  EXPECT_NE(table.find("81.9"), std::string::npos) << table;
  EXPECT_NE(table.find("20000"), std::string::npos) << table;
  EXPECT_NE(table.find("123.2"), std::string::npos) << table;
  EXPECT_NE(table.find("900.0"), std::string::npos) << table;
  EXPECT_NE(table.find("rnd 4KiB QD1 read (cancelled)"), std::string::npos);
  EXPECT_EQ(table.find("never ran"), std::string::npos);
  EXPECT_NE(table.find("cancelled: "), std::string::npos);
}

TEST(ReportTest, PassesGiveTheBestRowAndTheMedian) {
  Report report = SampleReport();
  report.suite.passes = 3;
  // Made again because the pass count has just changed.
  report.options = SummarizeSuite(report.suite, false);
  // The second test has a name but no runs, which is how a suite looks before that test has ended.
  report.tests = {"rnd 4KiB QD32 read", "seq 1MiB QD8 write"};
  report.runs.clear();
  // The best rate is in the middle, so taking the first or the last pass would be noticed. Sorted,
  // the rates are 50, 70 and 90, which makes 70 the median.
  for (const double rate : {50.0, 90.0, 70.0}) {
    report.runs.push_back(SampleRun("rnd 4KiB QD32 read", KORVANE_NATIVE_OK));
    report.runs.back().result.megabytes_per_second = rate;
    report.runs.back().result.iops = rate * 100;
    // The size is read after the push, so the passes are numbered 0, 1 and 2.
    report.runs.back().pass = static_cast<uint32_t>(report.runs.size() - 1);
  }
  const std::string head = FormatTableHead(report);
  EXPECT_NE(head.find("median MB/s"), std::string::npos) << head;
  EXPECT_NE(head.find("best of 3 passes"), std::string::npos) << head;
  // The best pass's figures, then the median of the three.
  const std::string row = FormatTableRow(report, 0);
  // Rate and IOPS must come from the same pass: 90 × 100 = 9000.
  EXPECT_NE(row.find("90.0        9000"), std::string::npos) << row;
  // The last seven characters are two spaces, the four of "70.0" and the newline, so the median is
  // the last column.
  EXPECT_EQ(row.substr(row.size() - 7), "  70.0\n") << row;
  // A test with no finished run gives no text at all, which lets a caller print rows as they
  // become ready.
  EXPECT_EQ(FormatTableRow(report, 1), "");
  const json document = json::parse(BuildJson(report).dump());
  EXPECT_EQ(document["runs"][2]["pass"], 2);
  EXPECT_EQ(document["suite"]["passes"], 3);
}

TEST(ReportTest, SingleRunSaysWhatItsFiguresCover) {
  Report report = SampleReport();
  report.command = Invocation::Command::kRun;
  // A reference into the report, so the changes below show up in the next FormatTable call.
  // Nothing may be added to the runs while it is in use, as growing the vector could move them.
  RunRecord& run = report.runs.front();
  run.config.worker_count = 8;
  run.config.latency_sample_interval = 21;
  run.result.worker_count = 2;
  // The result record still says queue depth 32. The expected "QD3 (32 asked)" can therefore come
  // only from the workers' own records, set against the configured depth.
  run.workers[0].queue_depth = run.workers[1].queue_depth = 3;
  run.result.latency_samples_stored = 4;
  // Four samples stored and six that did not fit make the ten timed I/Os named in the table.
  run.result.latency_samples_overflowed = 6;
  report.options = SummarizeRun(run);
  EXPECT_NE(report.options.find("QD3 (32 asked), 2 workers (8 asked)"),
            std::string::npos)
      << report.options;
  // Checks the ordinal ending as well: 21st, not 21th.
  EXPECT_NE(report.options.find("every 21st I/O timed"), std::string::npos);
  const std::string table = FormatTable(report);
  // Minimum, mean and maximum over every timed I/O from the result record,
  // not the stored samples (whose largest is 900).
  EXPECT_NE(table.find("latency µs over 10 of 100000 I/Os (every 21st of "
                       "each worker): min 10.0  mean 123.2  max 900.0"),
            std::string::npos)
      << table;
  // The percentiles rest on the four stored samples alone. The nearest rank for p50 is the second
  // of them, 20.
  EXPECT_NE(table.find("percentiles from the first 4 of them, which fit: "
                       "p50 20.0"),
            std::string::npos)
      << table;
  // From here on all 100000 I/Os count as timed and stored. The interval is still 21, so the words
  // "every I/O" must follow from the counts. The new maximum differs from the largest stored
  // sample, 900, which shows where the printed one is taken from.
  run.result.latency_max_us = 1315;
  run.result.latency_samples_overflowed = 0;
  run.result.latency_samples_stored = run.result.operations_completed;
  run.percentiles.count = run.result.operations_completed;
  const std::string all = FormatTable(report);
  EXPECT_NE(all.find("latency µs over every I/O: min 10.0  mean 123.2  max "
                     "1315.0"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("percentiles from all of them"), std::string::npos);
}

TEST(ReportTest, FailureLeadsWithItsMeaningAndKeepsTheLibrarysWords) {
  // os_error is the code the library reported, and cause is the code behind it, or 0 when there is
  // no other.
  struct Case {
    uint32_t status;
    IoMode mode;
    uint32_t os_error;
    int cause;
    const char* message;
    const char* text;  // {}: the system's text of the code that caused it
  };
  // In the second case the two codes differ: the sentence explains 21, the real cause, while the
  // brackets keep the library's 22. The last case has no system error to explain, so its text has
  // no placeholder.
  const Case cases[] = {
      {KORVANE_NATIVE_OPEN_FAILED, IoMode::kWrite, 1, 0, "CreateFileW failed",
       "cannot open /data/file.bin for writing: {} (status 4, CreateFileW "
       "failed, OS error 1)"},
      {KORVANE_NATIVE_OPEN_FAILED, IoMode::kRead, 22, 21, "CreateFileW failed",
       "cannot open /data/file.bin for reading: {} (status 4, CreateFileW "
       "failed, OS error 22)"},
      {KORVANE_NATIVE_IO_FAILED, IoMode::kRead, 5, 0, "ReadFile failed",
       "reading /data/file.bin failed: {} (status 5, ReadFile failed, OS "
       "error 5)"},
      {KORVANE_NATIVE_OUT_OF_MEMORY, IoMode::kRead, 0, 0, "",
       "not enough memory for the run (status 6, OS error 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RunRecord run = SampleRun("seq 1MiB QD8 read", c.status);
    run.plan.mode = c.mode;
    run.result.os_error = c.os_error;
    run.cause_os_error = c.cause;
    std::strcpy(run.result.message, c.message);
    // The cause wins when there is one: 21 in the second case, and os_error in the others.
    const uint32_t code = c.cause != 0 ? c.cause : c.os_error;
    // The expected text is a runtime value, so fmt::runtime is needed to turn off the compile-time
    // check. fmt ignores the unused argument in the case without a placeholder. Asking the system
    // for the wording keeps the test free of one platform's phrases.
    EXPECT_EQ(FormatFailure(run),
              fmt::format(fmt::runtime(c.text), os::ErrorMessage(code)));
  }
  RunRecord run = SampleRun("seq 1MiB QD8 read", KORVANE_NATIVE_OPEN_FAILED);
  // A reason found before the library was called replaces the whole text, even though this record
  // also carries a failing status.
  run.host_error = "refusing x";
  EXPECT_EQ(FormatFailure(run), "refusing x");
}

TEST(ReportTest, FailuresArePartOfTheDocumentAndLeaveNoEmptyTable) {
  // Refused before any run.
  Report refused = SampleReport();
  refused.command = Invocation::Command::kRun;
  // With no runs left, the failed status and the error can only come from the report's own
  // failure.
  refused.runs.clear();
  refused.request.target = "ro.bin";
  refused.request.queue_depth = 8;
  refused.failure = HostFailure{"cannot use ro.bin: Permission denied", 13};
  // No finished run means no text at all, not a heading with nothing under it.
  EXPECT_EQ(FormatTable(refused), "");
  json document = json::parse(BuildJson(refused).dump());
  EXPECT_EQ(document["status"], "failed");
  EXPECT_EQ(document["error"]["message"],
            "cannot use ro.bin: Permission denied");
  EXPECT_EQ(document["error"]["os_error"], 13);
  EXPECT_EQ(document["request"]["target"], "ro.bin");
  EXPECT_EQ(document["request"]["queue_depth"], 8);
  EXPECT_TRUE(document["runs"].empty());

  // A run the library failed before any I/O.
  Report failed = refused;
  // Clears the failure copied from the first report, so that the failed status below has to come
  // from the run itself.
  failed.failure.reset();
  RunRecord run = SampleRun("seq 4KiB QD8 write", KORVANE_NATIVE_OPEN_FAILED);
  // No workers and no operations mark a run that ended before its first I/O; the figures SampleRun
  // filled in would otherwise look like results.
  run.result.worker_count = 0;
  run.result.operations_completed = 0;
  run.result.os_error = 1;
  std::strcpy(run.result.message, "CreateFileW failed");
  failed.runs.push_back(run);
  EXPECT_EQ(FormatTable(failed), "");
  document = json::parse(BuildJson(failed).dump());
  EXPECT_EQ(document["status"], "failed");
  ASSERT_EQ(document["runs"].size(), 1u);
  const json& error = document["runs"][0]["error"];
  EXPECT_EQ(document["runs"][0]["status"], "failed");
  EXPECT_EQ(error["status"], 4);
  EXPECT_EQ(error["os_error"], 1);
  EXPECT_EQ(error["library_message"], "CreateFileW failed");
  // The document and the terminal must give the same sentence, so the test compares them and does
  // not repeat the text.
  EXPECT_EQ(error["message"], FormatFailure(run));
  // The counterpart: without a failure the overall status is "ok".
  EXPECT_EQ(json::parse(BuildJson(SampleReport()).dump())["status"], "ok");
}

TEST(ReportTest, JsonDocumentParsesAndHoldsEveryPart) {
  Report report = SampleReport();
  RunRecord empty = SampleRun("rnd 4KiB QD1 read", KORVANE_NATIVE_OK);
  // The percentiles are computed again for an empty list, so the record is consistent about having
  // no samples.
  empty.latencies.clear();
  empty.percentiles = ComputePercentiles({});
  report.runs.push_back(empty);
  // Going through text and back checks what a user's parser would receive, not only the object in
  // memory.
  const json document = json::parse(BuildJson(report).dump(2));

  EXPECT_EQ(document["korvane"]["api_version"], KORVANE_NATIVE_API_VERSION);
  EXPECT_EQ(document["command"], "suite");
  EXPECT_EQ(document["machine"]["host"], "box");
  EXPECT_EQ(document["machine"]["cpus"], 8);
#ifdef _WIN32
  EXPECT_EQ(document["machine"]["io_path"], "iocp");
#else
  EXPECT_EQ(document["machine"]["io_path"], "io_uring");
  // The document above is already built and does not change. A non-empty reason is what switches
  // the reported path, so BuildJson is called once more.
  report.machine.io_uring_refused = "Operation not permitted";
  EXPECT_EQ(BuildJson(report)["machine"]["io_path"], "fallback");
#endif
  EXPECT_EQ(document["target"]["kind"], "file");
  EXPECT_EQ(document["target"]["size"], kGiB);
  EXPECT_EQ(document["target"]["filesystem"]["type"], "xfs");
  EXPECT_EQ(document["suite"]["seconds"], 5.0);
  EXPECT_FALSE(document["cancelled"].get<bool>());
  ASSERT_EQ(document["runs"].size(), 2u);

  const json& run = document["runs"][0];
  EXPECT_EQ(run["name"], "rnd 4KiB QD32 read");
  const json& config = run["config"];
  EXPECT_EQ(config["block_size"], 4096);
  EXPECT_EQ(config["queue_depth"], 32);
  EXPECT_EQ(config["worker_count"], 2);
  EXPECT_EQ(config["io_mode"], "read");
  // The names come as an array in a fixed order, and the comparison is sensitive to it.
  EXPECT_EQ(config["flag_names"],
            json({"direct_io", "latency_samples", "random_offsets"}));
  EXPECT_EQ(config["random_address_span"], 1 << 30);
  EXPECT_EQ(config["offset_count"], 64);
  const json& result = run["result"];
  EXPECT_EQ(result["status"], 0);
  EXPECT_EQ(result["status_name"], "ok");
  EXPECT_EQ(result["bytes_transferred"], 409'600'000);
  // An exact comparison of doubles is sound here, because the JSON library writes enough digits
  // for the value to read back unchanged.
  EXPECT_EQ(result["megabytes_per_second"], 81.92);
  EXPECT_EQ(result["latency_mean_us"], 123.25);
  EXPECT_EQ(result["message"], "");
  ASSERT_EQ(run["workers"].size(), 2u);
  EXPECT_EQ(run["workers"][1]["worker_index"], 1);
  // Worker 1's samples begin at index 2, just after the two of worker 0.
  EXPECT_EQ(run["workers"][1]["latency_slice_start"], 2);
  const json& percentiles = run["latency_percentiles_us"];
  EXPECT_EQ(percentiles["count"], 4);
  EXPECT_EQ(percentiles["p50"], 20.0);
  // By nearest rank, 0.9 × 4 = 3.6 goes up to the fourth sample, 900. The higher percentiles end
  // on the same sample, while p50 takes the second, 20.
  EXPECT_EQ(percentiles["p90"], 900.0);
  EXPECT_EQ(percentiles["p99"], 900.0);
  EXPECT_EQ(percentiles["p99.9"], 900.0);
  EXPECT_EQ(percentiles["p99.99"], 900.0);
  // What they cover; the maximum is the result record's.
  EXPECT_EQ(percentiles["timed_ios"], 4);
  EXPECT_FALSE(percentiles.contains("max"));
  ASSERT_EQ(run["throughput_windows"].size(), 2u);
  EXPECT_EQ(run["throughput_windows"][1]["bytes"], 409'600'000);
  EXPECT_EQ(run["throughput_windows"][1]["seconds"], 5.0);

  // Without samples the percentiles are null, not zero.
  const json& none = document["runs"][1]["latency_percentiles_us"];
  EXPECT_EQ(none["count"], 0);
  // A zero would read as an impossibly fast I/O, so a missing value has to be null.
  EXPECT_TRUE(none["p99"].is_null());
}

TEST(ReportTest, SvgIsOneDocumentWithBothChartsPerRun) {
  Report report = SampleReport();
  // Holds the characters that have a meaning in XML, to show that a name cannot break the markup.
  report.runs.push_back(SampleRun("odd <name> & more", KORVANE_NATIVE_OK));
  const std::string svg = RenderSvg(report);
  EXPECT_EQ(svg.find("<?xml"), 0u);
  EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""),
            std::string::npos);
  // The closing tag and its newline are seven characters. Finding the last one exactly there shows
  // that nothing follows the document.
  EXPECT_EQ(svg.rfind("</svg>\n"), svg.size() - 7);
  size_t lines = 0;
  // Searching from one past each match finds the next one and ends the loop when none is left. Two
  // runs must give exactly two lines.
  for (size_t at = svg.find("<polyline"); at != std::string::npos;
       at = svg.find("<polyline", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_NE(svg.find("odd &lt;name&gt; &amp; more: latency"),
            std::string::npos);
  EXPECT_EQ(svg.find("<name>"), std::string::npos);

  // Path bytes that are not UTF-8, and control characters, which XML
  // forbids, never reach the document.
  report.command = Invocation::Command::kRun;
  // Covers two different problems: 0xFF is not UTF-8, while 0x01 is valid UTF-8 but forbidden in
  // XML.
  report.target.path = "/data/bad-\xFF\x01.bin";
  const std::string odd = RenderSvg(report);
  // The two bytes are treated differently: 0xFF becomes the replacement character and 0x01 becomes
  // a space, which is the blank before ".bin".
  EXPECT_NE(odd.find("/data/bad-\xEF\xBF\xBD .bin"), std::string::npos);
  EXPECT_EQ(odd.find('\xFF'), std::string::npos);
  EXPECT_EQ(odd.find('\x01'), std::string::npos);
}

}  // namespace
}  // namespace kni::cli
