// Option parsing: sizes with units, the defaults of both commands, the
// mapping of run options onto the plan, and the refusal of bad options.
#include "options.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kni::cli {
namespace {

// Feeds command lines to ParseCommandLine and compares the resulting plan, or the error text and
// exit code, with what is expected. Parse puts the program name in front, so the cases list only
// what follows it. An outcome holds an invocation when parsing succeeds; otherwise its exit code
// tells a refusal from a request for help or the version. ParseSize and FormatSize are tested on
// their own first, since size options and some error messages use the same notation.
ParseOutcome Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "korvane");
  return ParseCommandLine(args);
}

// One text that must parse and the exact number of bytes it stands for.
struct SizeCase {
  const char* text;
  uint64_t bytes;
};

TEST(ParseSizeTest, AcceptsNumbersWithUnits) {
  // A bare letter or an iB ending counts in powers of 1024, while kB, MB and GB count in powers of
  // 1000: "1m" is 1,048,576 but "10MB" is 10,000,000. Fractions are accepted when they come to
  // whole bytes, as "0.5k" does with 512. The last entry is the largest value that 64 bits hold.
  const SizeCase cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"4k", 4096},
      {"4K", 4096},
      {"4KiB", 4096},
      {"1m", kMiB},
      {"256MiB", 256 * kMiB},
      {"1g", kGiB},
      {"1GiB", kGiB},
      {"2t", 2048 * kGiB},
      {"1.5GiB", kGiB + 512 * kMiB},
      {"0.5k", 512},
      {".5m", 512 * kKiB},
      {"10MB", 10'000'000},
      {"1kB", 1000},
      {"3GB", 3'000'000'000},
      {"512B", 512},
      {"512b", 512},
      {"18446744073709551615", ~uint64_t{0}},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<uint64_t> bytes = ParseSize(c.text);
    // Asserted and not just expected, because the next line dereferences the optional.
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c.bytes);
  }
}

TEST(ParseSizeTest, RejectsWhatIsNotAWholeByteCount) {
  // "0.3k" would be 307.2 bytes, and "1.0000001k" is not whole either. Two entries are too large
  // by the smallest step: 18446744073709551616 is 2^64, and so is "16777216t", being 2^24 times
  // 2^40. Signs, spaces, exponents and hexadecimal are refused, and so is a point with no digit
  // after it, although ".5m" with none before it is accepted.
  for (const char* text :
       {"",           "k",     "-4k", "+4k", "4q",   "4kk",
        "4 k",        " 4k",   "4k ", "1.",  ".",    "0.3k",
        "1.0000001k", "4KiBs", "4iB", "1e6", "0x10", "18446744073709551616",
        "16777216t",  "4Mi"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseSize(text).has_value());
  }
}

TEST(FormatSizeTest, UsesAnExactUnit) {
  EXPECT_EQ(FormatSize(0), "0 B");
  // 1234 is a multiple of neither 1000 nor 1024, so it stays in bytes rather than being rounded.
  EXPECT_EQ(FormatSize(1234), "1234 B");
  EXPECT_EQ(FormatSize(1000), "1 kB");
  // This is also exactly 39062500 KiB; the larger unit with the shorter number is the one shown.
  EXPECT_EQ(FormatSize(40'000'000'000), "40 GB");
  EXPECT_EQ(FormatSize(10'000'000), "10 MB");
  EXPECT_EQ(FormatSize(8192), "8 KiB");
  EXPECT_EQ(FormatSize(4096), "4 KiB");
  EXPECT_EQ(FormatSize(256 * kMiB), "256 MiB");
  // No fractions are printed: 1.5 GiB falls back to the next smaller unit that divides it.
  EXPECT_EQ(FormatSize(kGiB + 512 * kMiB), "1536 MiB");
  EXPECT_EQ(FormatSize(3 * 1024 * kGiB), "3 TiB");
}

TEST(ParseCommandLineTest, NoArgumentsIsTheDefaultSuite) {
  const ParseOutcome outcome = Parse({});
  // The reference taken below needs an invocation to exist, so a failure has to stop the test here
  // and print the parser's error.
  ASSERT_TRUE(outcome.invocation.has_value()) << outcome.error;
  const Invocation& invocation = *outcome.invocation;
  // Without a command word the suite is chosen; only "run" leads to a single run.
  EXPECT_EQ(invocation.command, Invocation::Command::kSuite);
  EXPECT_EQ(invocation.suite.dir, ".");
  EXPECT_EQ(invocation.suite.file_size, kGiB);
  EXPECT_EQ(invocation.suite.seconds, 5);
  EXPECT_EQ(invocation.suite.workers, 1u);
  EXPECT_EQ(invocation.suite.direct, DirectMode::kAuto);
  EXPECT_FALSE(invocation.output.json);
  EXPECT_TRUE(invocation.output.plot_path.empty());
}

TEST(ParseCommandLineTest, SuiteOptions) {
  const ParseOutcome outcome =
      Parse({"--dir", "/mnt/x", "--size", "256MiB", "--seconds", "2.5", "-w",
             "4", "--buffered", "--json", "--plot", "out.svg", "--passes", "5",
             "--interval", "0.5"});
  ASSERT_TRUE(outcome.invocation.has_value()) << outcome.error;
  const Invocation& invocation = *outcome.invocation;
  EXPECT_EQ(invocation.suite.dir, "/mnt/x");
  EXPECT_EQ(invocation.suite.file_size, 256 * kMiB);
  // 2.5 and the 0.5 below have exact binary forms, so comparing them for equality is sound.
  EXPECT_EQ(invocation.suite.seconds, 2.5);
  EXPECT_EQ(invocation.suite.workers, 4u);
  // Direct I/O has three states: --buffered gives kOff, --direct gives kOn, and neither gives
  // kAuto, which is not the same as off.
  EXPECT_EQ(invocation.suite.direct, DirectMode::kOff);
  EXPECT_TRUE(invocation.output.json);
  EXPECT_EQ(invocation.output.plot_path, "out.svg");
  EXPECT_EQ(invocation.suite.passes, 5u);
  EXPECT_EQ(invocation.suite.interval_seconds, 0.5);
}

TEST(ParseCommandLineTest, RunDefaults) {
  const ParseOutcome outcome = Parse({"run", "/dev/sdb"});
  ASSERT_TRUE(outcome.invocation.has_value()) << outcome.error;
  // The reference points into outcome, which must therefore stay alive to the end of the test.
  const RunPlan& run = outcome.invocation->run;
  EXPECT_EQ(outcome.invocation->command, Invocation::Command::kRun);
  EXPECT_EQ(run.target, "/dev/sdb");
  EXPECT_FALSE(run.null_target);
  EXPECT_EQ(run.mode, IoMode::kRead);
  EXPECT_EQ(run.block_size, 4096u);
  EXPECT_EQ(run.queue_depth, 1u);
  EXPECT_EQ(run.workers, 1u);
  EXPECT_EQ(run.pattern, OffsetPattern::kSequential);
  EXPECT_EQ(run.partition, Partition::kStrided);
  EXPECT_EQ(run.io_count, 0u);
  // No limit given: five seconds, as target and cap.
  EXPECT_EQ(run.min_seconds, 5);
  EXPECT_EQ(run.max_seconds, 5);
  EXPECT_EQ(run.min_bytes, 0u);
  EXPECT_EQ(run.max_bytes, 0u);
  EXPECT_EQ(run.direct, DirectMode::kAuto);
  EXPECT_TRUE(run.latency);
  // The recorders are sized to the run by the host; --window 0 turns the
  // windows off.
  EXPECT_EQ(run.latency_interval, 0u);
  EXPECT_EQ(run.latency_capacity, 0u);
  EXPECT_TRUE(run.windows);
  EXPECT_EQ(run.window_bytes, 0u);
  EXPECT_EQ(run.window_capacity, 0u);
  // Parsed separately so that the defaults checked around it stay untouched. The temporary outcome
  // lives until the end of this statement, long enough to read the flag.
  EXPECT_FALSE(Parse({"run", "f", "--window", "0"}).invocation->run.windows);
  // The name is put together from the plan. The number of workers is left out when it is 1; with
  // four, the next test expects a T4 in it.
  EXPECT_EQ(run.name, "seq 4KiB QD1 read");
}

TEST(ParseCommandLineTest, RunOptionsReachThePlan) {
  // The values differ from the defaults checked above wherever a default is known, so an option
  // that is parsed but not copied into the plan shows up.
  const ParseOutcome outcome = Parse({"run",
                                      "--target",
                                      "f.bin",
                                      "--mode",
                                      "write",
                                      "--bs",
                                      "1m",
                                      "--qd",
                                      "32",
                                      "-w",
                                      "4",
                                      "--random",
                                      "--partition",
                                      "contiguous",
                                      "--batch",
                                      "8",
                                      "--start",
                                      "64k",
                                      "--size",
                                      "16MiB",
                                      "--bytes",
                                      "10MB",
                                      "--direct",
                                      "--write-through",
                                      "--hint",
                                      "seq",
                                      "--entropy",
                                      "250000",
                                      "--seed",
                                      "42",
                                      "--sector",
                                      "4k",
                                      "--latency-interval",
                                      "10",
                                      "--latency-capacity",
                                      "1000",
                                      "--window",
                                      "2m",
                                      "--window-capacity",
                                      "99",
                                      "--force",
                                      "--json",
                                      "--plot",
                                      "p.svg"});
  ASSERT_TRUE(outcome.invocation.has_value()) << outcome.error;
  const RunPlan& run = outcome.invocation->run;
  EXPECT_EQ(run.target, "f.bin");
  EXPECT_EQ(run.mode, IoMode::kWrite);
  EXPECT_EQ(run.block_size, kMiB);
  EXPECT_EQ(run.queue_depth, 32u);
  EXPECT_EQ(run.workers, 4u);
  EXPECT_EQ(run.pattern, OffsetPattern::kRandom);
  EXPECT_EQ(run.partition, Partition::kContiguous);
  EXPECT_EQ(run.completion_batch, 8u);
  EXPECT_EQ(run.region_start, 64 * kKiB);
  EXPECT_EQ(run.region_size, 16 * kMiB);
  // --bytes sets both the target and the cap. "10MB" is decimal here, while the "1m" given as
  // block size is binary.
  EXPECT_EQ(run.min_bytes, 10'000'000u);
  EXPECT_EQ(run.max_bytes, 10'000'000u);
  // A byte limit was given, so the default of five seconds must not be added to it.
  EXPECT_EQ(run.min_seconds, 0);
  EXPECT_EQ(run.max_seconds, 0);
  EXPECT_EQ(run.direct, DirectMode::kOn);
  EXPECT_TRUE(run.write_through);
  EXPECT_EQ(run.hint, AccessHint::kSequential);
  EXPECT_EQ(run.entropy_ppm, 250'000u);
  EXPECT_EQ(run.seed, 42u);
  EXPECT_EQ(run.sector_size, 4096u);
  EXPECT_EQ(run.latency_interval, 10u);
  EXPECT_EQ(run.latency_capacity, 1000u);
  EXPECT_EQ(run.window_bytes, 2 * kMiB);
  EXPECT_EQ(run.window_capacity, 99u);
  EXPECT_TRUE(run.force);
  EXPECT_TRUE(outcome.invocation->output.json);
  EXPECT_EQ(outcome.invocation->output.plot_path, "p.svg");
  EXPECT_EQ(run.name, "rnd 1MiB QD32 T4 write");
}

// In the plan 0 stands for no limit. Giving one limit, even just a maximum, switches off the
// five-second default.
TEST(ParseCommandLineTest, RunLimits) {
  struct Case {
    std::vector<std::string> args;
    uint64_t io_count;
    uint64_t min_bytes, max_bytes;
    double min_seconds, max_seconds;
  };
  // The columns are the I/O count, minimum and maximum bytes, then minimum and maximum seconds.
  // "-s 2" fills both of the last two with 2, whereas --min-seconds 1 with --max-seconds 4 fills
  // them separately. Limits in bytes and in seconds can be combined, and neither clears the other.
  const Case cases[] = {
      {{"-s", "2"}, 0, 0, 0, 2, 2},
      {{"--count", "1000"}, 1000, 0, 0, 0, 0},
      {{"--bytes", "1g"}, 0, kGiB, kGiB, 0, 0},
      {{"--seconds", "3", "--bytes", "1g"}, 0, kGiB, kGiB, 3, 3},
      {{"--min-seconds", "1", "--max-seconds", "4"}, 0, 0, 0, 1, 4},
      {{"--min-bytes", "1m", "--max-seconds", "4"}, 0, kMiB, 0, 0, 4},
      {{"--max-bytes", "1m"}, 0, 0, kMiB, 0, 0},
  };
  for (const Case& c : cases) {
    // --null takes the place of the target, so no path is needed and each case can consist of
    // limits alone.
    std::vector<std::string> args = {"run", "--null"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseOutcome outcome = Parse(args);
    ASSERT_TRUE(outcome.invocation.has_value()) << outcome.error;
    const RunPlan& run = outcome.invocation->run;
    EXPECT_TRUE(run.null_target);
    EXPECT_EQ(run.io_count, c.io_count);
    EXPECT_EQ(run.min_bytes, c.min_bytes);
    EXPECT_EQ(run.max_bytes, c.max_bytes);
    EXPECT_EQ(run.min_seconds, c.min_seconds);
    EXPECT_EQ(run.max_seconds, c.max_seconds);
  }
}

TEST(ParseCommandLineTest, BadOptionsGiveTheReasonAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    // A part of the message that must appear: the wording where it matters, or just the option's
    // name.
    const char* reason;
  };
  // Many values lie one step past a limit, such as 65 workers, a queue depth of 1025, a batch of
  // 4097 or an entropy of 1000001. Others are well formed but wrong in context: "1k" is a valid
  // size, yet too small for the suite's file. "--mode 1" makes sure the number behind an
  // enumerator is not taken for its name. 128k is a power of two and is still refused as a sector
  // size. Suite options placed before "run" are refused, not ignored.
  const Case cases[] = {
      {{"--size", "lots"}, "'lots' is not a size"},
      {{"--size", "1k"}, "--size"},
      {{"--seconds", "0"}, "not a positive number"},
      {{"--seconds", "-1"}, "--seconds"},
      {{"--seconds", "nan"}, "not a positive number"},
      {{"--workers", "0"}, "--workers"},
      {{"--workers", "65"}, "--workers"},
      {{"--frobnicate"}, "--frobnicate"},
      {{"--direct", "--buffered"}, "excludes"},
      {{"run"}, "run needs a target"},
      {{"run", "f", "--bs", "0"}, "--bs"},
      {{"run", "f", "--bs", "65m"}, "--bs"},
      {{"run", "f", "--bs", "4x"}, "'4x' is not a size"},
      {{"run", "f", "--qd", "1025"}, "--qd"},
      {{"run", "f", "--qd", "-1"}, "--qd"},
      {{"run", "f", "--mode", "append"}, "'append' is not one of read, write"},
      {{"run", "f", "--mode", "1"}, "'1' is not one of read, write"},
      {{"run", "f", "--partition", "mixed"},
       "'mixed' is not one of contiguous, strided"},
      {{"run", "f", "--hint", "often"}, "--hint"},
      {{"run", "f", "--batch", "4097"}, "--batch"},
      {{"run", "f", "--entropy", "1000001"}, "--entropy"},
      {{"run", "f", "--sector", "3000"}, "not a power of two"},
      {{"run", "f", "--sector", "128k"}, "not a power of two"},
      {{"run", "f", "--count", "0"}, "--count"},
      {{"run", "f", "--count", "5", "--seconds", "1"}, "excludes"},
      {{"run", "f", "--seconds", "1", "--max-seconds", "2"}, "excludes"},
      {{"run", "f", "--no-latency", "--latency-interval", "3"}, "excludes"},
      {{"run", "f", "--null"}, "excludes"},
      {{"run", "f", "g"}, "g"},
      {{"--dir", "x", "run", "f"}, "--dir belongs to the suite"},
      {{"run", "f", "--qd", "4.0"}, "'4.0' is not a whole number"},
      {{"run", "f", "--qd", "2000"}, "2000 is out of range: 1 to 1024"},
      {{"run", "f", "--seed", "-1"}, "'-1' is not a whole number"},
      {{"run", "f", "--seed", "18446744073709551616"}, "is too large"},
      {{"run", "f", "--count", "1e3"}, "'1e3' is not a whole number"},
      {{"run", "f", "--min-seconds", "2", "--max-seconds", "1"},
       "--min-seconds 2 is more than --max-seconds 1"},
      {{"run", "f", "--min-bytes", "8k", "--max-bytes", "4k"},
       "--min-bytes 8 KiB is more than --max-bytes 4 KiB"},
      {{"run", "--null", "--create", "1m"}, "--null opens none"},
      {{"run", "f", "--json", "--plot", "-"}, "both write to standard output"},
      {{"--json", "--plot", "-"}, "both write to standard output"},
      {{"help", "frobnicate"}, "frobnicate"},
      {{"--passes", "0"}, "0 is out of range: 1 to 100"},
      {{"--interval", "-1"}, "not a non-negative number of seconds"},
      {{"--passes", "2", "run", "f"}, "--passes belongs to the suite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseOutcome outcome = Parse(c.args);
    EXPECT_FALSE(outcome.invocation.has_value());
    // Every refusal ends with status 2, whichever command it concerns, and leaves the text meant
    // for standard output empty.
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_TRUE(outcome.out.empty());
    // One line with the mistake, one with the way to the options.
    const bool run =
        std::find(c.args.begin(), c.args.end(), "run") != c.args.end();
    // The hint names the command whose help applies. Any "run" among the arguments selects the run
    // help, so "--passes 2 run f" is sent there although --passes is a suite option.
    const std::string hint = fmt::format(
        "\nRun 'korvane {}--help' for the options.\n", run ? "run " : "");
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(outcome.error.rfind("korvane: error: ", 0), 0u) << outcome.error;
    EXPECT_NE(outcome.error.find(c.reason), std::string::npos) << outcome.error;
    // If the error were shorter than the hint, the subtraction below would wrap and substr would
    // throw, so the test has to stop here first.
    ASSERT_GE(outcome.error.size(), hint.size());
    EXPECT_EQ(outcome.error.substr(outcome.error.size() - hint.size()), hint)
        << outcome.error;
    // The hint brings both line breaks, one before it and one at its end, so the reason itself
    // must fit on one line.
    EXPECT_EQ(std::count(outcome.error.begin(), outcome.error.end(), '\n'), 2)
        << outcome.error;
  }
}

TEST(ParseCommandLineTest, WholeNumbersInAnySpellingOfDigits) {
  const ParseOutcome outcome =
      Parse({"run", "f", "--qd", "08", "--seed", "18446744073709551615",
             "--workers", "007"});
  ASSERT_TRUE(outcome.invocation.has_value()) << outcome.error;
  EXPECT_EQ(outcome.invocation->run.queue_depth, 8u);
  EXPECT_EQ(outcome.invocation->run.workers, 7u);
  EXPECT_EQ(outcome.invocation->run.seed, ~uint64_t{0});
}

TEST(ParseCommandLineTest, HelpAndVersionEndAtOnceWithStatusZero) {
  // Only the first list spells out its type. The loop deduces the element type from it, and the
  // bare braces are then converted to the same type.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"run", "--help"}, {"--version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ParseOutcome outcome = Parse(args);
    // A missing invocation does not by itself mean failure: here it comes with status 0 and text
    // in out, so a caller has to look at the exit code.
    EXPECT_FALSE(outcome.invocation.has_value());
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_FALSE(outcome.out.empty());
    EXPECT_TRUE(outcome.error.empty());
  }
  // The run command has its own help text, recognised here by an option of that command.
  EXPECT_NE(Parse({"run", "--help"}).out.find("--queue-depth"),
            std::string::npos);
  EXPECT_NE(Parse({"--version"}).out.find(KORVANE_CLI_VERSION),
            std::string::npos);
  // `korvane help [run]` is the same as --help.
  EXPECT_EQ(Parse({"help"}).out.substr(0, 200),
            Parse({"--help"}).out.substr(0, 200));
  EXPECT_NE(Parse({"help", "run"}).out.find("Usage: korvane run"),
            std::string::npos);
}

}  // namespace
}  // namespace kni::cli
