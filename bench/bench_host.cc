// bench_host: runs one korvane_native_io configuration, given on the command
// line, through the shared library's public interface and prints the
// library's own figures as one JSON line, so that bench/run.sh can set them
// beside fio's on the same work.
//
// Usage: bench_host [options]
//   --target null|PATH   null target (no file) or an existing file
//   --mode read|write    direction (default read)
//   --bs BYTES           block size, with an optional k or m suffix (4k)
//   --qd N               queue depth per worker (default 1)
//   --workers N          worker threads (default 1)
//   --random             random block offsets over the whole file; without it
//                        the offsets run through the file (or, for the null
//                        target, through --span) block by block
//   --span BYTES         size of the null target's offset domain (1g)
//   --direct             unbuffered I/O
//   --sector BYTES       alignment unit of direct I/O (default 4096)
//   --seconds S          run for S seconds (default 5)
//   --ios N              run exactly N I/Os instead, whatever --seconds says;
//                        the offset ring then holds N entries (8 bytes each)
//                        and the library never reads the clock to stop
//   --batch N            completions taken per dequeue (0: queue depth)
//   --latency            time every I/O
//   --sample-capacity N  latency samples kept in the caller's array (1M)
//   --label TEXT         copied into the output line
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "korvane_native_io.h"

namespace {

struct Options {
  std::string target = "null";
  bool null_target = true;
  bool write = false;
  uint64_t block_size = 4096;
  uint32_t queue_depth = 1;
  uint32_t workers = 1;
  bool random = false;
  uint64_t span = uint64_t{1} << 30;
  bool direct = false;
  uint32_t sector = 4096;
  double seconds = 5.0;
  uint64_t ios = 0;
  uint32_t batch = 0;
  bool latency = false;
  uint64_t sample_capacity = uint64_t{1} << 20;
  std::string label;
};

[[noreturn]] void Fail(const std::string& message) {
  bench::Fail("bench_host", message);
}

// A count with an optional binary suffix: k, m or g (either case).
uint64_t ParseCount(std::string_view name, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str())
    Fail("bad value for " + std::string(name));
  uint64_t scale = 1;
  const std::string_view unit(end);
  if (unit == "k" || unit == "K") {
    scale = uint64_t{1} << 10;
  } else if (unit == "m" || unit == "M") {
    scale = uint64_t{1} << 20;
  } else if (unit == "g" || unit == "G") {
    scale = uint64_t{1} << 30;
  } else if (!unit.empty()) {
    Fail("bad unit for " + std::string(name));
  }
  return value * scale;
}

uint32_t ParseSmall(std::string_view name, const std::string& text) {
  const uint64_t value = ParseCount(name, text);
  if (value > UINT32_MAX) Fail(std::string(name) + " is too large");
  return static_cast<uint32_t>(value);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  bench::ForEachFlag(
      "bench_host", argc, argv, [&](std::string_view flag, auto& value) {
        if (flag == "--target") {
          options.target = value();
          options.null_target = options.target == "null";
        } else if (flag == "--mode") {
          const std::string mode = value();
          if (mode != "read" && mode != "write")
            Fail("--mode is read or write");
          options.write = mode == "write";
        } else if (flag == "--bs") {
          options.block_size = ParseCount(flag, value());
        } else if (flag == "--qd") {
          options.queue_depth = ParseSmall(flag, value());
        } else if (flag == "--workers") {
          options.workers = ParseSmall(flag, value());
        } else if (flag == "--random") {
          options.random = true;
        } else if (flag == "--span") {
          options.span = ParseCount(flag, value());
        } else if (flag == "--direct") {
          options.direct = true;
        } else if (flag == "--sector") {
          options.sector = ParseSmall(flag, value());
        } else if (flag == "--seconds") {
          options.seconds = std::strtod(value().c_str(), nullptr);
        } else if (flag == "--ios") {
          options.ios = ParseCount(flag, value());
        } else if (flag == "--batch") {
          options.batch = ParseSmall(flag, value());
        } else if (flag == "--latency") {
          options.latency = true;
        } else if (flag == "--sample-capacity") {
          options.sample_capacity = ParseCount(flag, value());
        } else if (flag == "--label") {
          options.label = value();
        } else {
          Fail("unknown option " + std::string(flag) +
               " (see the comment at the top of bench/bench_host.cc)");
        }
      });
  if (options.block_size == 0 || options.block_size > UINT32_MAX) {
    Fail("--bs is out of range");
  }
  if (options.ios == 0 && !(options.seconds > 0)) {
    Fail("give --seconds above 0 or --ios");
  }
  return options;
}

// The library takes UTF-16 paths; the bench's paths are plain ASCII.
std::vector<korvane_native_path_char> ToPath(const std::string& text) {
  std::vector<korvane_native_path_char> path;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) Fail("the path must be ASCII");
    path.push_back(static_cast<korvane_native_path_char>(c));
  }
  path.push_back(0);
  return path;
}

// The offset ring. A counted run makes one pass over it, so it holds exactly
// --ios entries; a timed run cycles it. Random runs draw their offsets inside
// the library and use the ring only for its length.
std::vector<uint64_t> MakeRing(const Options& options, uint64_t domain) {
  const uint64_t blocks = domain / options.block_size;
  uint64_t length = options.ios;
  if (length == 0) {
    // Long enough that every worker gets its full queue depth.
    const uint64_t least = uint64_t{options.workers} * options.queue_depth;
    length = options.random ? least : std::max(blocks, least);
  }
  std::vector<uint64_t> ring(length);
  for (uint64_t i = 0; i < length; ++i) {
    ring[i] = options.random ? 0 : (i % blocks) * options.block_size;
  }
  return ring;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (korvane_native_api_version() != KORVANE_NATIVE_API_VERSION ||
      korvane_native_config_size() != sizeof(korvane_native_config) ||
      korvane_native_result_size() != sizeof(korvane_native_result)) {
    Fail("the library and its header disagree");
  }

  uint64_t domain = options.span;
  if (!options.null_target) {
    std::error_code error;
    domain = std::filesystem::file_size(options.target, error);
    if (error) Fail("cannot size " + options.target + ": " + error.message());
  }
  domain -= domain % options.block_size;
  if (domain == 0) Fail("the target is smaller than one block");

  korvane_native_config config;
  std::memset(&config, 0, sizeof(config));
  config.struct_size = KORVANE_NATIVE_CONFIG_SIZE;
  config.api_version = KORVANE_NATIVE_API_VERSION;
  config.io_mode = options.write ? 1 : 0;
  config.block_size = static_cast<uint32_t>(options.block_size);
  config.queue_depth = options.queue_depth;
  config.worker_count = options.workers;
  config.completion_batch = options.batch;
  config.latency_sample_interval = 1;
  config.seed = 0x6B6E6962656E6368ull;
  config.logical_sector_size = options.sector;
  if (options.null_target) config.flags |= KORVANE_FLAG_NATIVE_NULL_TARGET;
  if (options.direct) config.flags |= KORVANE_FLAG_NATIVE_DIRECT_IO;
  if (options.latency) config.flags |= KORVANE_FLAG_NATIVE_LATENCY_SAMPLES;
  if (options.random) {
    config.flags |= KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
    config.random_address_span = domain;
  }
  if (options.ios == 0) {
    config.min_seconds = options.seconds;
    config.max_seconds = options.seconds;
  }

  const std::vector<uint64_t> ring = MakeRing(options, domain);
  const std::vector<korvane_native_path_char> path = ToPath(options.target);
  // Touched now, so that no page fault lands inside the measured run.
  std::vector<double> samples(options.latency ? options.sample_capacity : 0,
                              0.0);
  std::vector<korvane_native_worker_result> workers(KORVANE_NATIVE_MAX_WORKERS);

  korvane_native_result result;
  std::memset(&result, 0, sizeof(result));
  result.struct_size = KORVANE_NATIVE_RESULT_SIZE;
  korvane_native_context* context = korvane_native_create_context();
  if (context == nullptr) Fail("korvane_native_create_context failed");
  const uint32_t status = korvane_native_run_iocp(
      context, path.data(), ring.data(), ring.size(), &config, &result,
      workers.data(), static_cast<uint32_t>(workers.size()),
      samples.empty() ? nullptr : samples.data(), samples.size(), nullptr, 0);
  korvane_native_destroy_context(context);

  std::string message(result.message);
  std::replace(message.begin(), message.end(), '"', '\'');
  std::replace(message.begin(), message.end(), '\\', '/');
  std::printf(
      "{\"label\":\"%s\",\"status\":%u,\"os_error\":%u,\"message\":\"%s\","
      "\"workers\":%u,\"queue_depth\":%u,\"block_size\":%u,"
      "\"operations\":%llu,\"bytes\":%llu,\"elapsed_s\":%.6f,\"iops\":%.1f,"
      "\"mb_per_s\":%.3f,\"latency_samples\":%llu,\"latency_min_us\":%.3f,"
      "\"latency_mean_us\":%.4f,\"latency_max_us\":%.3f}\n",
      options.label.c_str(), status, result.os_error, message.c_str(),
      result.worker_count, result.queue_depth, config.block_size,
      static_cast<unsigned long long>(result.operations_completed),
      static_cast<unsigned long long>(result.bytes_transferred),
      result.elapsed_seconds, result.iops, result.megabytes_per_second,
      static_cast<unsigned long long>(result.latency_samples_stored +
                                      result.latency_samples_overflowed),
      result.latency_min_us, result.latency_mean_us, result.latency_max_us);
  return status == KORVANE_NATIVE_OK ? 0 : 1;
}
