// The built `korvane` program as a user meets it: exit statuses, what goes
// to stdout and stderr, Ctrl-C, the scratch file's removal and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "support/files.h"

namespace kni::cli {
namespace {

using testing::BlocksSigint;
using testing::ChildResult;
using testing::RunChild;
using testing::ThreadCount;
using testing::WaitFor;

constexpr auto kShortWait = std::chrono::seconds(5);

ChildResult Korvane(const std::vector<std::string>& args,
                    const std::string& cwd = "",
                    const std::function<void(pid_t)>& while_running = nullptr) {
  return RunChild(KORVANE_BINARY, args, cwd, while_running);
}

bool IsEmptyDirectory(const std::filesystem::path& path) {
  return std::filesystem::is_empty(path);
}

// Sends SIGINT once the child has blocked it and a run's worker thread is up
// (main, signal watcher and at least one worker), and waits for the child to
// see the signal and end.
void InterruptDuringRun(pid_t pid) {
  ASSERT_TRUE(
      WaitFor([pid] { return BlocksSigint(pid) && ThreadCount(pid) >= 3; },
              kShortWait));
  kill(pid, SIGINT);
}

TEST(ProgramTest, SuiteRunsEightTestsAndRemovesItsScratchFile) {
  const kni::testing::ScratchDir dir;
  const ChildResult result =
      Korvane({"--dir", dir.path().string(), "--size", "8MiB", "--seconds",
               "0.05", "--plot", (dir / "suite.svg").string()});
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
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
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"suite.svg"});
  std::ifstream svg(dir / "suite.svg");
  std::stringstream text;
  text << svg.rdbuf();
  EXPECT_EQ(text.str().find("<?xml"), 0u);
  EXPECT_NE(text.str().find("</svg>"), std::string::npos);
}

TEST(ProgramTest, NullRunAsJson) {
  const ChildResult result = Korvane(
      {"run", "--null", "--qd", "4", "-w", "2", "--seconds", "0.1", "--json"});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["command"], "run");
  EXPECT_EQ(document["target"]["kind"], "null");
  ASSERT_EQ(document["runs"].size(), 1u);
  const nlohmann::json& run = document["runs"][0];
  EXPECT_EQ(run["result"]["status"], 0);
  EXPECT_EQ(run["result"]["worker_count"], 2);
  EXPECT_GT(run["result"]["operations_completed"].get<uint64_t>(), 0u);
  EXPECT_EQ(run["workers"].size(), 2u);
  EXPECT_GT(run["latency_percentiles_us"]["count"].get<uint64_t>(), 0u);
  EXPECT_FALSE(run["throughput_windows"].empty());
}

TEST(ProgramTest, CtrlCCancelsARunAndPrintsWhatWasMeasured) {
  const ChildResult result =
      Korvane({"run", "--null", "--seconds", "60"}, "", InterruptDuringRun);
  ASSERT_FALSE(result.timed_out);
  ASSERT_TRUE(result.exited) << "ended by a signal, not by itself";
  EXPECT_EQ(result.exit_code, 130);
  EXPECT_NE(result.out.find("null seq 4KiB QD1 read (cancelled)"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.err.find("cancelled"), std::string::npos) << result.err;
}

TEST(ProgramTest, CtrlCDuringTheSuiteStillRemovesTheScratchFile) {
  const kni::testing::ScratchDir dir;
  const ChildResult result =
      Korvane({"--size", "8MiB", "--seconds", "60", "--json"},
              dir.path().string(), InterruptDuringRun);
  ASSERT_FALSE(result.timed_out);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 130) << result.err;
  const nlohmann::json document = nlohmann::json::parse(result.out);
  EXPECT_TRUE(document["cancelled"].get<bool>());
  ASSERT_EQ(document["runs"].size(), 1u);
  EXPECT_EQ(document["runs"][0]["result"]["status_name"], "cancelled");
  EXPECT_TRUE(IsEmptyDirectory(dir.path()));
}

TEST(ProgramTest, BadOptionsExitWithStatusTwoAndTheUsage) {
  const ChildResult result = Korvane({"run", "--null", "--qd", "0"});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_TRUE(result.out.empty());
  EXPECT_NE(result.err.find("--qd"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Usage: korvane run"), std::string::npos)
      << result.err;
}

TEST(ProgramTest, MissingTargetFails) {
  const kni::testing::ScratchDir dir;
  const std::string missing = (dir / "missing.bin").string();
  for (const char* mode : {"read", "write"}) {
    SCOPED_TRACE(mode);
    const ChildResult result = Korvane({"run", missing, "--mode", mode});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(missing), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

TEST(ProgramTest, WriteRunRefusesToCreateAFile) {
  const kni::testing::ScratchDir dir;
  const std::string missing = (dir / "new.bin").string();
  const ChildResult result =
      Korvane({"run", "--mode", "write", missing, "--size", "1m"});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("never creates a file"), std::string::npos)
      << result.err;
  EXPECT_TRUE(IsEmptyDirectory(dir.path()));
}

TEST(ProgramTest, WriteRunRefusesAFifoUnlessForced) {
  const kni::testing::ScratchDir dir;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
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
  EXPECT_NE(forced.out.find("16384 bytes in 4 I/Os"), std::string::npos)
      << forced.out;
}

TEST(ProgramTest, LibraryFailureShowsStatusMessageAndOsCode) {
  // A directory passes the host's checks with --force, and the library's
  // open then fails with EISDIR.
  const kni::testing::ScratchDir dir;
  const ChildResult result = Korvane(
      {"run", dir.path().string(), "--force", "--size", "1m", "--buffered"});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("status 4 (open failed): CreateFileW failed"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("OS error 21"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace kni::cli
