// What the command line asks for, as plain values: the default suite or one
// run, and how to present the results. Nothing here touches a file or the
// library; the parser fills these records and the runner reads them.
#ifndef KORVANE_CLI_PLAN_H_
#define KORVANE_CLI_PLAN_H_

#include <cstdint>
#include <string>

namespace kni::cli {

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * kKiB;
inline constexpr uint64_t kGiB = 1024 * kMiB;

enum class IoMode { kRead, kWrite };
enum class OffsetPattern { kSequential, kRandom };
enum class Partition { kStrided, kContiguous };
enum class AccessHint { kAuto, kSequential, kRandom };

// kAuto asks for direct I/O and falls back to buffered I/O, with a notice,
// where the file system refuses it; kOn fails instead.
enum class DirectMode { kAuto, kOn, kOff };

// One measurement run, before the target has been looked at.
struct RunPlan {
  std::string name;  // the row label in the table
  std::string target;
  bool null_target = false;
  IoMode mode = IoMode::kRead;
  uint32_t block_size = 4 * kKiB;
  uint32_t queue_depth = 1;
  uint32_t workers = 1;
  OffsetPattern pattern = OffsetPattern::kSequential;
  Partition partition = Partition::kStrided;
  uint32_t completion_batch = 0;  // 0: the queue depth

  // The region of the target the run uses: from region_start, region_size
  // bytes (0: up to the end of the target; 1 GiB for the null target).
  uint64_t region_start = 0;
  uint64_t region_size = 0;

  // A bounded run of io_count I/Os when it is not 0; otherwise a run limited
  // by the byte and time limits below (the library's min_* and max_* fields).
  uint64_t io_count = 0;
  uint64_t min_bytes = 0;
  uint64_t max_bytes = 0;
  double min_seconds = 0;
  double max_seconds = 0;

  DirectMode direct = DirectMode::kAuto;
  bool write_through = false;
  AccessHint hint = AccessHint::kAuto;  // auto: follows the offset pattern
  uint32_t entropy_ppm = 1'000'000;
  uint64_t seed = 0;
  uint32_t sector_size = 0;  // direct-I/O alignment; 0: detected

  // Latency sampling and throughput windows. A 0 leaves the setting to the
  // host, which sizes it to the run so that the stored samples and the
  // windows cover all of it (see SizeRecorders).
  bool latency = true;
  uint32_t latency_interval = 0;  // time every Nth I/O of each worker
  uint64_t latency_capacity = 0;  // samples kept for percentiles, in all
  bool windows = true;
  uint64_t window_bytes = 0;
  uint64_t window_capacity = 0;

  // Lets a run use a target that is neither a regular file nor a block
  // device, and write to a block device.
  bool force = false;

  // When not 0, the run first creates the target, a new file of this many
  // bytes filled with incompressible data.
  uint64_t create_size = 0;
};

// The default suite: eight runs on a scratch file the host creates.
struct SuitePlan {
  std::string dir = ".";
  uint64_t file_size = kGiB;
  double seconds = 5;
  uint32_t workers = 1;
  DirectMode direct = DirectMode::kAuto;
  uint32_t passes = 1;          // each test this often; best and median
  double interval_seconds = 0;  // pause before each test and pass but the first
};

struct OutputPlan {
  bool json = false;
  std::string plot_path;  // empty: no picture; "-": standard output
};

struct Invocation {
  enum class Command { kSuite, kRun };
  Command command = Command::kSuite;
  SuitePlan suite;
  RunPlan run;
  OutputPlan output;
};

}  // namespace kni::cli

#endif  // KORVANE_CLI_PLAN_H_
