// The built `korvane` program as a user meets it: exit statuses, what goes
// to stdout and stderr, Ctrl-C, the scratch file's removal and the refusals.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "child_process.h"
#include "support/files.h"
#include "support/linux_refusal.h"

namespace kni::cli {
namespace {

using testing::BlocksSigint;
using testing::ChildResult;
using testing::RunChild;
using testing::ThreadCount;
using testing::WaitFor;

// Limit for WaitFor when a test polls a condition on a running child. It is kept well under the 30
// seconds that Korvane gives the whole child, so a condition that never comes true fails by itself
// and does not show up as a child timeout.
constexpr auto kShortWait = std::chrono::seconds(5);

// Starts the binary through RunChild with one fixed limit of 30 seconds for each child. Several
// tests depend on that number: they ask for a run of 60 seconds, so they can pass only if a signal
// or an early refusal ends the child first. while_running receives the child's pid while it is
// alive, and stdout_file names a file that takes the child's output in place of a capture.
ChildResult Korvane(const std::vector<std::string>& args,
                    const std::string& cwd = "",
                    const std::function<void(pid_t)>& while_running = nullptr,
                    const std::string& stdout_file = "") {
  return RunChild(KORVANE_BINARY, args, cwd, while_running,
                  std::chrono::seconds(30), stdout_file);
}

// Reads the whole file as raw bytes, without newline translation. A file that cannot be opened
// gives an empty string and not an error, so a caller that polls a file another process is writing
// needs no special case.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::stringstream text;
  // An empty file inserts no characters, which sets the fail bit on text. That is harmless here
  // because str() still returns the empty contents.
  text << stream.rdbuf();
  return text.str();
}

// Counts hidden names too, since the standard library skips only the dot and dot-dot entries. It
// throws if the path does not exist, so a scratch directory that has vanished also fails the test.
bool IsEmptyDirectory(const std::filesystem::path& path) {
  return std::filesystem::is_empty(path);
}

// Sends signal once the child has blocked SIGINT and a run's worker thread
// is up (main, signal watcher and at least one worker).
std::function<void(pid_t)> SignalDuringRun(int signal) {
  // The signal number is captured by value because the returned function runs after this call has
  // ended. ASSERT_TRUE needs a function that returns void, and on failure it leaves only this
  // lambda: no signal is sent, and the calling test goes on to check its result.
  return [signal](pid_t pid) {
    // Both conditions matter. A signal sent before the child blocks its signals would have its
    // default effect and kill the process, and one sent before a worker exists would not test the
    // cancelling of a run under way. SIGINT is the one looked at even when another signal is about
    // to be sent.
    ASSERT_TRUE(
        WaitFor([pid] { return BlocksSigint(pid) && ThreadCount(pid) >= 3; },
                kShortWait));
    kill(pid, signal);
  };
}
// Shared by the tests that press Ctrl-C. It holds nothing but the signal number, so it can be used
// for more than one child.
const std::function<void(pid_t)> InterruptDuringRun = SignalDuringRun(SIGINT);

TEST(ProgramTest, SuiteRunsEightTestsAndRemovesItsScratchFile) {
  const kni::testing::ScratchDir dir;
  // No command word is given, which selects the suite. Eight tests of 0.05 s make about 0.4 s of
  // measuring in a pass. The picture is written into the same directory as the scratch file, so
  // the listing further down covers both.
  const ChildResult result =
      Korvane({"--dir", dir.path().string(), "--size", "8MiB", "--seconds",
               "0.05", "--plot", (dir / "suite.svg").string()});
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The first eight strings are the row labels, four reads and then four writes; the rest are
  // column heads and parts of the header. No rate is looked for, because rates differ from machine
  // to machine.
  for (const char* row :
       {"seq 1MiB QD8 read", "seq 1MiB QD1 read", "rnd 4KiB QD32 read",
        "rnd 4KiB QD1 read", "seq 1MiB QD8 write", "seq 1MiB QD1 write",
        "rnd 4KiB QD32 write", "rnd 4KiB QD1 write", "MB/s", "IOPS", "mean µs",
        "p99 µs", "file: 8 MiB", "0.05 s per test, 1 worker"}) {
    EXPECT_NE(result.out.find(row), std::string::npos) << row << "\n"
                                                       << result.out;
  }
  // Only the picture is left: the scratch file is gone.
  std::vector<std::string> left;
  // The iteration order of a directory is unspecified. The comparison below does not depend on it,
  // because it accepts exactly one entry.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"suite.svg"});
  std::ifstream svg(dir / "suite.svg");
  std::stringstream text;
  text << svg.rdbuf();
  // Position 0 is required, not mere presence: an XML declaration is valid only as the very first
  // bytes of a document.
  EXPECT_EQ(text.str().find("<?xml"), 0u);
  EXPECT_NE(text.str().find("</svg>"), std::string::npos);
}

TEST(ProgramTest, NullRunAsJson) {
  const ChildResult result = Korvane(
      {"run", "--null", "--qd", "4", "-w", "2", "--seconds", "0.1", "--json"});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // parse throws on any text before or after the document, so this line also shows that nothing
  // else, such as a table or a note, was mixed into stdout.
  const nlohmann::json document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["command"], "run");
  EXPECT_EQ(document["target"]["kind"], "null");
  // Must be an ASSERT: indexing a const JSON array past its end is undefined, and the next line
  // takes a reference to element 0.
  ASSERT_EQ(document["runs"].size(), 1u);
  const nlohmann::json& run = document["runs"][0];
  EXPECT_EQ(run["result"]["status"], 0);
  EXPECT_EQ(run["result"]["worker_count"], 2);
  // Only a lower bound can be stated, since the count depends on the speed of the machine. The
  // explicit get makes this a comparison of plain integers.
  EXPECT_GT(run["result"]["operations_completed"].get<uint64_t>(), 0u);
  EXPECT_EQ(run["workers"].size(), 2u);
  EXPECT_GT(run["latency_percentiles_us"]["count"].get<uint64_t>(), 0u);
  EXPECT_FALSE(run["throughput_windows"].empty());
}

// Where io_uring is refused, as a container's seccomp profile refuses it, a
// run still measures, and korvane says which way it measured. The filter is
// installed on a thread of its own, which the child inherits from it.
TEST(ProgramTest, RunWithoutIoUringMeasuresAndSaysSo) {
  const kni::testing::ScratchDir dir;
  kni::testing::MakeFile(dir / "data.bin", 1 << 20);
  ChildResult result;
  bool refused = false;
  // A seccomp filter cannot be taken off a thread once it is installed. On the test's own thread
  // it would stay for the tests that follow; here it disappears with the thread. The join makes
  // the writes to refused and result visible to the checks below.
  std::thread([&] {
    refused = kni::testing::RefuseIoUring(EPERM);
    // Without the filter the child would measure the ordinary path and prove nothing, so it is not
    // started. The failure is reported after the join, because an ASSERT in the lambda would leave
    // only the lambda.
    if (refused) {
      result = Korvane({"run", (dir / "data.bin").string(), "--random", "--qd",
                        "8", "--seconds", "0.2", "--json"});
    }
  }).join();
  ASSERT_TRUE(refused) << "cannot install the seccomp filter";
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The text in brackets is the system's wording for EPERM, the code handed to RefuseIoUring
  // above. The check therefore covers the reason as well as the note.
  EXPECT_NE(result.err.find("note: io_uring is not available here "
                            "(Operation not permitted)"),
            std::string::npos)
      << result.err;
  const nlohmann::json document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["machine"]["io_path"], "fallback");
  ASSERT_EQ(document["runs"].size(), 1u);
  EXPECT_EQ(document["runs"][0]["result"]["status"], 0);
  EXPECT_GT(
      document["runs"][0]["result"]["operations_completed"].get<uint64_t>(),
      0u);
}

// Figures a user can trust: what the table and the document say matches
// what the run did.
TEST(ProgramTest, FiguresCoverTheWholeRunAndSayWhatTheyAre) {
  // Samples and windows sized to the run: every timed I/O stored, and the
  // windows reach its end.
  const ChildResult sized =
      Korvane({"run", "--null", "--bs", "1m", "--seconds", "0.5", "--json"});
  ASSERT_TRUE(sized.exited);
  ASSERT_EQ(sized.exit_code, 0) << sized.err;
  // run is a copy, not a reference, because the parsed document is a temporary that ends with this
  // statement. result on the next line may be a reference, since it points into that copy.
  const nlohmann::json run = nlohmann::json::parse(sized.out)["runs"][0];
  const nlohmann::json& result = run["result"];
  EXPECT_EQ(result["windows_dropped"], 0);
  EXPECT_EQ(result["latency_samples_overflowed"], 0);
  EXPECT_EQ(run["latency_percentiles_us"]["count"],
            result["latency_samples_stored"]);
  // The last window must end where the run ends. With 0.500 s elapsed, a last window at 0.495 s
  // passes and one at 0.480 s fails, so a window buffer that filled up halfway would be noticed.
  EXPECT_NEAR(run["throughput_windows"].back()["seconds"].get<double>(),
              result["elapsed_seconds"].get<double>(), 0.01);
  EXPECT_GT(run["calibration"]["iops"].get<double>(), 0);

  // Every case here expects exit status 0: a shortfall in what was run or stored is mentioned on
  // stderr but is not a failure.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> out;  // each in stdout
    std::string err;               // in stderr
  };
  // In the first case 12k is 12288 bytes, or three blocks of 4096, so three of the eight workers
  // get a block. In the second, interval 1 times each of the 1000 I/Os while capacity 10 keeps the
  // first ten. In the third a 4k window is filled by every 4 KiB I/O, so 1000 I/Os need 1000
  // windows and only ten fit.
  const Case cases[] = {
      {"effective workers",
       {"run", "--null", "--workers", "8", "--size", "12k", "--seconds", "0.1"},
       {"3 workers (8 asked)"},
       "3 of 8 workers ran"},
      {"percentiles that do not cover every I/O say so",
       {"run", "--null", "--count", "1000", "--latency-capacity", "10",
        "--latency-interval", "1"},
       {"latency µs over every I/O: min ",
        "percentiles from the first 10 of them, which fit"},
       "percentiles from the first 10 of 1000 timed I/Os"},
      {"windows that do not fit are mentioned",
       {"run", "--null", "--count", "1000", "--window", "4k",
        "--window-capacity", "10"},
       {"1000 I/Os"},
       "throughput windows did not fit, so the plot covers the first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult result = Korvane(c.args);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    for (const std::string& part : c.out) {
      EXPECT_NE(result.out.find(part), std::string::npos) << part << "\n"
                                                          << result.out;
    }
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  }
}

TEST(ProgramTest, SuitePrintsEachRowAsItsTestEnds) {
  const kni::testing::ScratchDir dir;
  const std::string out = (dir / "out.txt").string();
  // The child's stdout goes to a file that exists from the start, so the callback can read it at
  // any moment while the child is still writing.
  kni::testing::WriteBytes(out, {});
  bool row_while_running = false;
  // Eight tests of 0.1 s, run twice, are at least 1.6 s of measuring, plus the pauses. That leaves
  // time to see the first row in the file while later tests are still to come.
  const ChildResult result = Korvane(
      {"--size", "8MiB", "--seconds", "0.1", "--passes", "2", "--interval",
       "0.05", "--dir", dir.path().string()},
      "",
      [&](pid_t pid) {
        // The outcome is only stored here and is checked after the child has ended, so a failure
        // does not cut the callback short.
        row_while_running = WaitFor(
            [&] {
              // The order of the three conditions carries the proof. The first row is found, then
              // the file is read afresh and must still lack the last row, so the rows cannot have
              // arrived together. Signal 0 sends nothing and only asks whether the process exists;
              // that also holds for an ended child nobody has waited for, hence the need for the
              // last condition.
              return ReadText(out).find("seq 1MiB QD8 read") !=
                         std::string::npos &&
                     kill(pid, 0) == 0 &&
                     ReadText(out).find("rnd 4KiB QD1 write") ==
                         std::string::npos;
            },
            kShortWait);
      },
      out);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(row_while_running);
  // The table is read from the file because the child's stdout was sent there.
  const std::string table = ReadText(out);
  EXPECT_NE(table.find("median MB/s"), std::string::npos) << table;
  EXPECT_NE(table.find("best of 2 passes, 0.05 s pauses"), std::string::npos)
      << table;
  EXPECT_NE(table.find("rnd 4KiB QD1 write"), std::string::npos) << table;
}

// On a terminal the progress line shows the current rate; elsewhere there
// is none.
TEST(ProgramTest, ProgressLineOnlyOnATerminal) {
  int terminal = -1;
  // forkpty gives the child a pseudo-terminal as its stdin, stdout and stderr, so the program
  // believes a user is watching. The parent gets the other end in terminal, where both output
  // streams arrive mixed.
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A run of 1.6 s passes the one-second mark, which the search for an elapsed time starting
    // with "1." needs.
    execl(KORVANE_BINARY, KORVANE_BINARY, "run", "--null", "--seconds", "1.6",
          nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and buffered output copied from
    // the test process, and the non-zero status makes the parent's check fail.
    _exit(127);
  }
  std::string seen;
  char buffer[4096];
  // Drains the terminal before waiting for the child; a child blocked on a full terminal buffer
  // would never exit. When the child's side closes, Linux reports an error on read and not an end
  // of file, so the loop stops on any result that is not positive.
  for (ssize_t n; (n = read(terminal, buffer, sizeof(buffer))) > 0;) {
    seen.append(buffer, static_cast<size_t>(n));
  }
  close(terminal);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  // The carriage return goes back to the start of the line and the escape sequence, whose last
  // letter is the K, erases it. The label that follows starts with "null".
  EXPECT_NE(seen.find("\r\x1b[Knull seq 4KiB QD1 read  1."), std::string::npos)
      << seen;
  EXPECT_NE(seen.find(" MB/s  "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" IOPS"), std::string::npos) << seen;

  // At 1.3 s this run also lasts over a second, so a progress line would have had time to appear.
  // The carriage return is what gives one away.
  const ChildResult piped = Korvane({"run", "--null", "--seconds", "1.3"});
  ASSERT_TRUE(piped.exited);
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
}

TEST(ProgramTest, CtrlCCancelsARunAndPrintsWhatWasMeasured) {
  // The run asks for 60 s but the child is allowed only 30, so not timing out shows that the
  // signal ended it.
  const ChildResult result =
      Korvane({"run", "--null", "--seconds", "60"}, "", InterruptDuringRun);
  ASSERT_FALSE(result.timed_out);
  ASSERT_TRUE(result.exited) << "ended by a signal, not by itself";
  // 130 is the shell convention of 128 plus the signal number, and SIGINT is 2.
  EXPECT_EQ(result.exit_code, 130);
  EXPECT_NE(result.out.find("null seq 4KiB QD1 read (cancelled)"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.err.find("cancelled"), std::string::npos) << result.err;
}

TEST(ProgramTest, TheSuiteLeavesNoScratchFileWhateverEndsIt) {
  // SIGHUP (a closed terminal) and SIGQUIT cancel as Ctrl-C and SIGTERM do;
  // after SIGKILL the file, which never had a name, is gone with the
  // process.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
    // Names the signal in any failure message, since the same checks run for all five.
    SCOPED_TRACE(strsignal(signal));
    const kni::testing::ScratchDir dir;
    // No --dir is given; the child is started inside the scratch directory instead, and that
    // directory is then searched for leftovers.
    const ChildResult result =
        Korvane({"--size", "8MiB", "--seconds", "60", "--json"},
                dir.path().string(), SignalDuringRun(signal));
    ASSERT_FALSE(result.timed_out);
    EXPECT_TRUE(IsEmptyDirectory(dir.path()));
    // SIGKILL cannot be blocked or handled, so there is no exit status and no finished document to
    // check. The empty directory, tested above, is all that can be asked for.
    if (signal == SIGKILL) {
      EXPECT_FALSE(result.exited);
      continue;
    }
    ASSERT_TRUE(result.exited);
    // The four signals that can be caught share one status. SIGTERM, for example, gives 130 and
    // not 143.
    EXPECT_EQ(result.exit_code, 130) << result.err;
    const nlohmann::json document = nlohmann::json::parse(result.out);
    EXPECT_TRUE(document["cancelled"].get<bool>());
    EXPECT_EQ(document["status"], "cancelled");
    // The signal arrives within the first test's 60 seconds, so the document holds that one
    // cancelled run and no entries for the seven tests that never started.
    ASSERT_EQ(document["runs"].size(), 1u);
    EXPECT_EQ(document["runs"][0]["result"]["status_name"], "cancelled");
  }
}

// What the user sees when something goes wrong: the exit status, a reason
// that names the real cause, and output that stays whole.
TEST(ProgramTest, FailuresAreReportedAsSuch) {
  const kni::testing::ScratchDir dir;
  const std::string directory = (dir / "a-directory").string();
  std::filesystem::create_directory(directory);
  // Only a name: nothing creates this file, and the last check of the test makes sure that korvane
  // did not either.
  const std::string missing = (dir / "missing.bin").string();
  // The last two members have defaults, so a row names them only when it needs them.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // found in stderr
    std::string out;  // stdout starts with it; "" for none at all
    std::string stdout_file = "";
    std::string not_err = "";  // never in stderr
  };
  // Each write to /dev/full fails for lack of space, which stands for a full disk. The plot path
  // case asks for 60 s, twice the child's limit, so it passes only if the path is tried before
  // measuring. With the picture on stdout, the table moves to stderr. The directory case uses
  // --force to get past the check of the target's kind and reach the real open error. Status 2
  // marks a mistake in the options, 1 a failure of the work itself.
  const Case cases[] = {
      {"stdout full",
       {"run", "--null", "--count", "5"},
       1,
       "korvane: cannot write standard output: No space left on device",
       "",
       "/dev/full"},
      {"json to a full stdout",
       {"run", "--null", "--count", "5", "--json"},
       1,
       "cannot write standard output",
       "",
       "/dev/full"},
      {"plot path checked before the run",
       {"run", "--null", "--seconds", "60", "--plot", "/nonexistent/x.svg"},
       1,
       "korvane: cannot write /nonexistent/x.svg: No such file or directory",
       ""},
      {"plot to stdout",
       {"run", "--null", "--count", "5", "--plot", "-"},
       0,
       "null seq 4KiB QD1 read",
       "<?xml"},
      {"refused target in json",
       {"run", missing, "--json"},
       1,
       "cannot use " + missing,
       "{"},
      {"a directory is no direct-I/O refusal",
       {"run", directory, "--force", "--size", "1m"},
       1,
       "korvane: cannot open " + directory +
           " for reading: Is a directory (status 4, CreateFileW failed, OS "
           "error ",
       "",
       "",
       "refuses direct I/O"},
      {"option mistake",
       {"run", "--null", "--qd", "0"},
       2,
       "korvane: error: --qd: 0 is out of range: 1 to 1024\nRun 'korvane run "
       "--help' for the options.\n",
       "",
       "",
       "Usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult result =
        Korvane(c.args, dir.path().string(), nullptr, c.stdout_file);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    if (!c.not_err.empty()) {
      EXPECT_EQ(result.err.find(c.not_err), std::string::npos) << result.err;
    }
    // The empty case needs its own comparison: a search for an empty prefix succeeds on any
    // output, so it would not notice unwanted text.
    if (c.out.empty()) {
      EXPECT_EQ(result.out, "");
    } else {
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << result.out;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(ProgramTest, RefusedTargetIsPartOfTheJsonDocument) {
  const kni::testing::ScratchDir dir;
  const std::string missing = (dir / "missing.bin").string();
  const ChildResult result =
      Korvane({"run", missing, "--mode", "write", "--qd", "8", "--json"});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 1);
  // Parsing must succeed although the exit status is 1: a script that asked for JSON gets a
  // document for a refusal too.
  const nlohmann::json document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["status"], "failed");
  EXPECT_NE(document["error"]["message"].get<std::string>().find(
                "--create SIZE makes one"),
            std::string::npos);
  // With no run there is no run configuration to read, so the document repeats what was asked for
  // under "request".
  EXPECT_EQ(document["request"]["target"], missing);
  EXPECT_EQ(document["request"]["mode"], "write");
  EXPECT_EQ(document["request"]["queue_depth"], 8);
}

TEST(ProgramTest, AnyPathBytesKeepTheJsonAndThePictureValid) {
  const kni::testing::ScratchDir dir;
  // The byte 0xFF occurs nowhere in valid UTF-8, while a Linux file name may contain it. The dash
  // after it also ends the hex escape, which would otherwise take in further hex digits.
  const std::string name = "bad-\xFF-name.bin";
  // 64 KiB of real data is sixteen 4 KiB blocks, enough for the four reads.
  kni::testing::WriteBytes(dir / name, std::vector<uint8_t>(64 * 1024, 3));
  // The name is relative to the child's working directory, so the path in the document can be
  // compared exactly, without the scratch directory's own name.
  const ChildResult result =
      Korvane({"run", name, "--count", "4", "--json", "--plot", "p.svg"},
              dir.path().string());
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json document = nlohmann::json::parse(result.out);
  // The three bytes EF BF BD encode U+FFFD, the replacement character: one invalid byte becomes
  // one such character. Since the path shown is then no longer the real one, path_is_utf8 tells
  // the reader so.
  EXPECT_EQ(document["target"]["path"], "bad-\xEF\xBF\xBD-name.bin");
  EXPECT_FALSE(document["target"]["path_is_utf8"].get<bool>());
  EXPECT_EQ(document["runs"][0]["result"]["operations_completed"], 4);
  EXPECT_NE(result.err.find("not valid UTF-8"), std::string::npos)
      << result.err;
  const std::string svg = ReadText(dir / "p.svg");
  EXPECT_NE(svg.find("bad-\xEF\xBF\xBD-name.bin"), std::string::npos);
  EXPECT_EQ(svg.find('\xFF'), std::string::npos);
}

TEST(ProgramTest, MissingTargetFails) {
  const kni::testing::ScratchDir dir;
  const std::string missing = (dir / "missing.bin").string();
  // Both modes are tried because a write run could easily create the file by opening it; the last
  // check in the loop rules that out.
  for (const char* mode : {"read", "write"}) {
    SCOPED_TRACE(mode);
    const ChildResult result = Korvane({"run", missing, "--mode", mode});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(missing), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

TEST(ProgramTest, WriteRunCreatesAFileOnlyWhenAsked) {
  const kni::testing::ScratchDir dir;
  const std::string missing = (dir / "new.bin").string();
  // --size alone gives the extent of the I/O and is no permission to create anything, so the
  // directory must still be empty afterwards.
  const ChildResult refused =
      Korvane({"run", "--mode", "write", missing, "--size", "1m"});
  ASSERT_TRUE(refused.exited);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("never creates a file (--create SIZE makes one)"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(IsEmptyDirectory(dir.path()));

  const ChildResult created = Korvane(
      {"run", "--mode", "write", missing, "--create", "2m", "--count", "4"});
  ASSERT_TRUE(created.exited);
  EXPECT_EQ(created.exit_code, 0) << created.err;
  // 2u << 20 is 2097152 bytes, while the four writes cover only 4 × 4096 = 16384. The file's
  // length therefore comes from --create and not from what was written.
  EXPECT_EQ(std::filesystem::file_size(missing), 2u << 20);
  EXPECT_NE(created.out.find("16384 bytes in 4 I/Os"), std::string::npos)
      << created.out;
}

TEST(ProgramTest, ASparseReadTargetIsWarnedAbout) {
  const kni::testing::ScratchDir dir;
  const std::string sparse = (dir / "sparse.bin").string();
  kni::testing::WriteBytes(sparse, {});
  // Growing an empty file writes no data, so on a file system with sparse files all 4 MiB are one
  // hole.
  std::filesystem::resize_file(sparse, 4 << 20);
  const ChildResult result = Korvane({"run", sparse, "--count", "4"});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("warning: " + sparse + " has holes"),
            std::string::npos)
      << result.err;
  // The suggested command is fitted to the file: four blocks of 1 MiB cover its 4 MiB exactly. The
  // run itself still succeeds, as the exit status shows.
  EXPECT_NE(result.err.find("--mode write --bs 1m --count 4"),
            std::string::npos)
      << result.err;
}

TEST(ProgramTest, WriteRunRefusesAFifoUnlessForced) {
  const kni::testing::ScratchDir dir;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Nothing reads this FIFO, and an ordinary blocking open for writing would wait for a reader.
  // The refusal has to come before any such wait.
  const ChildResult result = Korvane({"run", "--mode", "write", fifo});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("neither a regular file nor a block device"),
            std::string::npos)
      << result.err;

  // Forced, it is written: four blocks fit in the pipe's buffer, so no
  // reader is needed. A FIFO has no size, hence --size.
  const ChildResult forced =
      Korvane({"run", "--mode", "write", fifo, "--force", "--size", "16k",
               "--count", "4", "--buffered"});
  ASSERT_TRUE(forced.exited);
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  // 16384 bytes is four blocks of 4096, below the 64 KiB that a Linux pipe holds by default.
  EXPECT_NE(forced.out.find("16384 bytes in 4 I/Os"), std::string::npos)
      << forced.out;
}

}  // namespace
}  // namespace kni::cli
