// korvane-mpi started by Open MPI's mpirun on this machine, as a user starts
// it: several ranks over the TCP transport, each a process of its own. The
// program is the test build's, whose hooks give a rank that ends first or a
// rank whose run fails.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "ranks.h"
#include "support/files.h"

namespace kni::cli::mpi {
namespace {

using kni::cli::testing::ChildResult;
using kni::cli::testing::RunChild;
using kni::cli::testing::ThreadCount;
using kni::cli::testing::WaitFor;
using kni::testing::MakeFile;
using kni::testing::ReadBytes;
using kni::testing::ScratchDir;
using nlohmann::json;

// Long enough for mpirun to start and end the ranks on a busy machine; a
// hang fails instead of blocking the suite.
constexpr auto kJobBound = std::chrono::seconds(60);

// The reason the tests cannot run here, or "" when they can.
std::string MissingMpi() {
#ifdef KORVANE_MPI_MISSING
  return KORVANE_MPI_MISSING;
#else
  if (access(KORVANE_MPIEXEC, X_OK) != 0) {
    return std::string("mpirun is not installed at ") + KORVANE_MPIEXEC;
  }
  return "";
#endif
}

#define SKIP_WITHOUT_MPI()                         \
  do {                                             \
    const std::string missing = MissingMpi();      \
    if (!missing.empty()) GTEST_SKIP() << missing; \
  } while (false)

// mpirun -np ranks korvane-mpi args..., all ranks on this machine, talking
// over TCP on the loopback interface, which every machine and container has;
// environment entries NAME=value are passed to every rank.
ChildResult Mpirun(int ranks, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment = {},
                   const std::function<void(pid_t)>& while_running = nullptr) {
#ifdef KORVANE_MPI_MISSING
  (void)ranks, (void)args, (void)environment, (void)while_running;
  return {};
#else
  std::vector<std::string> line = {
      "--oversubscribe",    "--mca", "btl", "tcp,self",           "--mca",
      "btl_tcp_if_include", "lo",    "-np", std::to_string(ranks)};
  if (geteuid() == 0) line.insert(line.begin(), "--allow-run-as-root");
  // The sanitizer build's settings, without leak checking for the ranks:
  // Open MPI leaves allocations behind at exit (see cli/mpi/main.cc).
  if (const char* sanitizer = std::getenv("ASAN_OPTIONS")) {
    line.push_back("-x");
    line.push_back(fmt::format("ASAN_OPTIONS={}:detect_leaks=0", sanitizer));
  }
  for (const std::string& entry : environment) {
    line.push_back("-x");
    line.push_back(entry);
  }
  line.push_back(KORVANE_MPI_BINARY);
  line.insert(line.end(), args.begin(), args.end());
  return RunChild(KORVANE_MPIEXEC, line, "", while_running, kJobBound);
#endif
}

json Parse(const ChildResult& result) {
  json document = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(document.is_discarded()) << result.out << result.err;
  return document;
}

uint64_t RankSum(const json& run, const char* field) {
  uint64_t sum = 0;
  for (const json& rank : run["ranks"]) {
    sum += rank["run"]["result"][field].get<uint64_t>();
  }
  return sum;
}

TEST(MpirunTest, NullTargetOnFourRanks) {
  SKIP_WITHOUT_MPI();
  const ChildResult result =
      Mpirun(4, {"run", "--null", "--qd", "4", "--seconds", "0.3", "--json"});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const json document = Parse(result);
  EXPECT_EQ(document["mpi"]["layout"], "null target");
  ASSERT_EQ(document["runs"].size(), 1u);
  const json& run = document["runs"][0];
  const json& aggregate = run["aggregate"];
  ASSERT_EQ(run["ranks"].size(), 4u);
  EXPECT_EQ(aggregate["ranks"], 4);
  EXPECT_GT(aggregate["bytes_transferred"].get<uint64_t>(), 0u);
  EXPECT_EQ(aggregate["bytes_transferred"], RankSum(run, "bytes_transferred"));
  EXPECT_EQ(aggregate["operations_completed"],
            RankSum(run, "operations_completed"));
  EXPECT_EQ(aggregate["latency_percentiles_us"]["count"],
            RankSum(run, "latency_samples_stored"));

  // The window runs from the earliest start to the latest end, and the
  // rates are the totals over it.
  const double window = aggregate["window_seconds"].get<double>();
  const double skew = aggregate["start_skew_seconds"].get<double>();
  EXPECT_GE(window, 0.3);
  EXPECT_GE(skew, 0.0);
  EXPECT_LT(skew, window);
  EXPECT_NEAR(aggregate["megabytes_per_second"].get<double>(),
              aggregate["bytes_transferred"].get<double>() / window / 1e6,
              1e-6 * aggregate["megabytes_per_second"].get<double>());
  double latest_start = 0;
  double latest_end = 0;
  double min_latency = 1e300;
  double max_latency = 0;
  for (int r = 0; r < 4; ++r) {
    const json& rank = run["ranks"][r];
    EXPECT_EQ(rank["rank"], r);
    EXPECT_EQ(rank["ended"], "limit");
    EXPECT_GE(rank["start_seconds"].get<double>(), 0.0);
    latest_start = std::max(latest_start, rank["start_seconds"].get<double>());
    latest_end = std::max(latest_end, rank["end_seconds"].get<double>());
    min_latency = std::min(
        min_latency, rank["run"]["result"]["latency_min_us"].get<double>());
    max_latency = std::max(
        max_latency, rank["run"]["result"]["latency_max_us"].get<double>());
  }
  EXPECT_DOUBLE_EQ(latest_start, skew);
  EXPECT_DOUBLE_EQ(latest_end, window);
  EXPECT_DOUBLE_EQ(aggregate["latency_min_us"].get<double>(), min_latency);
  EXPECT_DOUBLE_EQ(aggregate["latency_max_us"].get<double>(), max_latency);
}

// The block that slot 0 of worker 0 writes at full entropy: the library's
// payload is a xorshift64 stream from the slot's seed, least significant
// byte first. With one worker at queue depth 1 every block a rank writes is
// this one.
std::vector<uint8_t> SlotZeroBlock(uint64_t seed, size_t size) {
  uint64_t state = seed == 0 ? 1 : seed;
  std::vector<uint8_t> block(size);
  for (size_t i = 0; i < size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (size_t k = 0; k < 8 && i + k < size; ++k) {
      block[i + k] = static_cast<uint8_t>(state >> (8 * k));
    }
  }
  return block;
}

constexpr size_t kBlock = 4096;
constexpr size_t kBlocksPerRank = 16;
constexpr uint64_t kSeed = 5;

std::vector<std::string> WriteArgs(const std::string& target) {
  return {"run",     target,
          "--mode",  "write",
          "--bs",    "4k",
          "--qd",    "1",
          "-w",      "1",
          "--seed",  "5",
          "--bytes", std::to_string(kBlock * kBlocksPerRank)};
}

// Every block of [first, first + count) of bytes is rank's block.
void ExpectRankBlocks(const std::vector<uint8_t>& bytes, size_t first,
                      size_t count, int rank) {
  const std::vector<uint8_t> expected =
      SlotZeroBlock(RankSeed(kSeed, rank), kBlock);
  for (size_t b = first; b < first + count; ++b) {
    ASSERT_LE((b + 1) * kBlock, bytes.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                           bytes.begin() + b * kBlock))
        << "block " << b << " is not rank " << rank << "'s";
  }
}

// The file of rank r: f0, f1, ...
std::filesystem::path RankFile(const ScratchDir& dir, int r) {
  return dir.path() / fmt::format("f{}", r);
}

TEST(MpirunTest, FilePerRankIsWrittenAndReadByItsRank) {
  SKIP_WITHOUT_MPI();
  const ScratchDir dir;
  for (int r = 0; r < 3; ++r) {
    MakeFile(RankFile(dir, r), kBlock * kBlocksPerRank);
  }
  const std::string pattern = (dir / "f%r").string();
  const ChildResult written = Mpirun(3, WriteArgs(pattern));
  ASSERT_TRUE(written.exited) << written.err;
  ASSERT_EQ(written.exit_code, 0) << written.err;
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    ExpectRankBlocks(ReadBytes(RankFile(dir, r)), 0, kBlocksPerRank, r);
  }

  // Read back, as the table: the aggregate row and one row per rank.
  const ChildResult read = Mpirun(3, {"run", pattern, "--count", "64"});
  ASSERT_TRUE(read.exited) << read.err;
  ASSERT_EQ(read.exit_code, 0) << read.err;
  for (const char* text :
       {"3 ranks on 1 host, a file per rank", "seq 4KiB QD1 read", "  rank 0",
        "  rank 2", "786432 bytes in 192 I/Os"}) {
    EXPECT_NE(read.out.find(text), std::string::npos) << text << read.out;
  }
}

TEST(MpirunTest, SharedFileRanksWriteDisjointParts) {
  SKIP_WITHOUT_MPI();
  const ScratchDir dir;
  // Three parts of 16 blocks, and a block left over that no rank touches.
  const std::string shared = (dir / "shared.bin").string();
  MakeFile(shared, kBlock * (3 * kBlocksPerRank + 1), 0xEE);
  std::vector<std::string> args = WriteArgs(shared);
  args.push_back("--shared");
  args.push_back("--json");
  const ChildResult result = Mpirun(3, args);
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const json document = Parse(result);
  EXPECT_EQ(document["mpi"]["layout"], "one shared file");
  EXPECT_EQ(document["runs"][0]["aggregate"]["bytes_transferred"],
            3 * kBlock * kBlocksPerRank);

  const std::vector<uint8_t> bytes = ReadBytes(shared);
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    ExpectRankBlocks(bytes, r * kBlocksPerRank, kBlocksPerRank, r);
  }
  EXPECT_TRUE(std::all_of(bytes.end() - kBlock, bytes.end(),
                          [](uint8_t b) { return b == 0xEE; }));
}

TEST(MpirunTest, CreateMakesTheSharedFileOnceBeforeAnyRankUsesIt) {
  SKIP_WITHOUT_MPI();
  const ScratchDir dir;
  const std::string shared = (dir / "made.bin").string();
  const ChildResult result = Mpirun(3, {"run", shared, "--shared", "--create",
                                        "96k", "--count", "8", "--json"});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(std::filesystem::file_size(shared), 96u * 1024);
  const json document = Parse(result);
  const json& run = document["runs"][0];
  EXPECT_EQ(run["aggregate"]["operations_completed"], 3 * 8);
  // Each rank read its own third of the file.
  for (int r = 0; r < 3; ++r) {
    const json& config = run["ranks"][r]["run"]["config"];
    EXPECT_EQ(config["offset_count"], 8);
    EXPECT_EQ(run["ranks"][r]["ended"], "limit");
  }
}

TEST(MpirunTest, SuiteRunsEveryTestOnEveryRankAndRemovesTheScratchFiles) {
  SKIP_WITHOUT_MPI();
  const ScratchDir dir;
  const ChildResult result =
      Mpirun(2, {"--dir", dir.path().string(), "--size", "8MiB", "--seconds",
                 "0.05", "--passes", "2", "--json"});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const json document = Parse(result);
  EXPECT_EQ(document["command"], "suite");
  ASSERT_EQ(document["runs"].size(), 16u);  // eight tests, two passes each
  for (const json& run : document["runs"]) {
    ASSERT_EQ(run["ranks"].size(), 2u) << run["name"];
    EXPECT_EQ(run["aggregate"]["bytes_transferred"],
              RankSum(run, "bytes_transferred"));
  }
  EXPECT_EQ(document["runs"][9]["name"], "seq 1MiB QD8 write");
  EXPECT_EQ(document["runs"][9]["test"], 4);
  EXPECT_EQ(document["runs"][9]["pass"], 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Seconds a job took.
template <typename F>
double Timed(F&& job) {
  const auto begin = std::chrono::steady_clock::now();
  job();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
      .count();
}

TEST(MpirunTest, MissingTargetOnOneRankEndsTheJobNamingTheRank) {
  SKIP_WITHOUT_MPI();
  const ScratchDir dir;
  MakeFile(RankFile(dir, 0), 1 << 20);
  MakeFile(RankFile(dir, 2), 1 << 20);
  ChildResult result;
  const double seconds = Timed([&] {
    result = Mpirun(3, {"run", (dir / "f%r").string(), "--seconds", "30"});
  });
  ASSERT_FALSE(result.timed_out);
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_LT(seconds, 20);  // nobody ran the 30 s
  EXPECT_NE(result.err.find("rank 1 on "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(RankFile(dir, 1).string() + ": No such file"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("rank 0 on "), std::string::npos) << result.err;
}

TEST(MpirunTest, RunFailingOnOneRankStopsTheOthers) {
  SKIP_WITHOUT_MPI();
  ChildResult result;
  const double seconds = Timed([&] {
    result = Mpirun(3, {"run", "--null", "--seconds", "30", "--json"},
                    {"KNI_MPI_TEST_FAIL_RANK=2"});
  });
  ASSERT_FALSE(result.timed_out);
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_LT(seconds, 20);
  EXPECT_NE(result.err.find("rank 2 on "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("(status 2"), std::string::npos) << result.err;
  const json document = Parse(result);
  const json& ranks = document["runs"][0]["ranks"];
  ASSERT_EQ(ranks.size(), 3u);
  EXPECT_EQ(ranks[0]["ended"], "stopped");
  EXPECT_EQ(ranks[1]["ended"], "stopped");
  EXPECT_EQ(ranks[2]["ended"], "failed");
  EXPECT_EQ(document["runs"][0]["aggregate"]["failed_ranks"], 1);
}

TEST(MpirunTest, StonewallEndsEveryRankWhenTheFirstReachesItsLimit) {
  SKIP_WITHOUT_MPI();
  ChildResult result;
  // Rank 1 runs for 0.2 s, the others would run for 30 s.
  const double seconds = Timed([&] {
    result =
        Mpirun(3, {"run", "--null", "--seconds", "30", "--stonewall", "--json"},
               {"KNI_MPI_TEST_SHORT_RANK=1"});
  });
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_LT(seconds, 20);
  const json document = Parse(result);
  EXPECT_TRUE(document["mpi"]["stonewall"].get<bool>());
  const json& run = document["runs"][0];
  EXPECT_EQ(run["ranks"][0]["ended"], "stopped");
  EXPECT_EQ(run["ranks"][1]["ended"], "limit");
  EXPECT_EQ(run["ranks"][2]["ended"], "stopped");
  EXPECT_EQ(run["aggregate"]["stopped_ranks"], 2);
  // The aggregate covers the common window up to the last rank's stop, and
  // counts what every rank moved until then.
  EXPECT_LT(run["aggregate"]["window_seconds"].get<double>(), 10);
  EXPECT_EQ(run["aggregate"]["bytes_transferred"],
            RankSum(run, "bytes_transferred"));
  for (const json& rank : run["ranks"]) {
    EXPECT_GT(rank["run"]["result"]["bytes_transferred"].get<uint64_t>(), 0u);
  }
}

// The processes whose parent is pid.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testing::ProcStatusField(std::stoi(name), "PPid") ==
        std::to_string(pid)) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

TEST(MpirunTest, CtrlCOnMpirunCancelsEveryRankAndPrintsWhatWasMeasured) {
  SKIP_WITHOUT_MPI();
  // Each rank's eight workers are threads of its own only while its run is
  // in progress; once every rank has them, Ctrl-C goes to mpirun, which
  // passes it on to the ranks as SIGTERM.
  const auto interrupt = [](pid_t mpirun) {
    const bool running = WaitFor(
        [mpirun] {
          const std::vector<pid_t> ranks = Children(mpirun);
          return ranks.size() == 3 &&
                 std::all_of(ranks.begin(), ranks.end(),
                             [](pid_t r) { return ThreadCount(r) >= 9; });
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(running);
    kill(mpirun, SIGINT);
  };
  // mpirun kills the ranks a second after passing the signal on, so the
  // samples are kept few enough for the sanitizer build, too, to sort them
  // and print in time.
  const ChildResult result =
      Mpirun(3,
             {"run", "--null", "-w", "8", "--seconds", "60",
              "--latency-capacity", "65536", "--json"},
             {}, interrupt);
  ASSERT_FALSE(result.timed_out);
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_NE(result.exit_code, 0);
  const json document = Parse(result);
  EXPECT_TRUE(document["cancelled"].get<bool>());
  const json& run = document["runs"][0];
  ASSERT_EQ(run["ranks"].size(), 3u);
  // A rank that hears of another's cancel before its own SIGTERM is
  // "stopped"; its run is cancelled all the same.
  int cancelled = 0;
  for (const json& rank : run["ranks"]) {
    cancelled += rank["ended"] == "cancelled";
    EXPECT_TRUE(rank["ended"] == "cancelled" || rank["ended"] == "stopped")
        << rank["ended"];
    EXPECT_EQ(rank["run"]["result"]["status_name"], "cancelled");
  }
  EXPECT_GE(cancelled, 1);
  EXPECT_GT(run["aggregate"]["bytes_transferred"].get<uint64_t>(), 0u);
  EXPECT_NE(result.err.find("korvane-mpi: cancelled"), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace kni::cli::mpi
