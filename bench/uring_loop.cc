// uring_loop: the practical limit of one thread doing 4 KiB random reads
// through io_uring, with no engine around it. bench/run.sh sets the engine
// beside it on page-cached reads, where the kernel completes each read inline
// during submission and the cost of the loop itself is what is measured.
//
// The loop is as lean as liburing allows: one ring with a single issuer and
// deferred task work where the kernel has them, the file and the buffers
// registered, every completion of a pass resubmitted at once and the whole
// pass handed over with the wait for the next in one system call. The clock
// is read once per pass.
//
// Usage: uring_loop --target PATH [--qd N] [--bs BYTES] [--seconds S]
//                   [--direct] [--plain] [--coop]
// --plain leaves the file and the buffers unregistered and --coop asks for
// cooperative task work instead of deferred, to measure what each buys.
// Prints one JSON line: {"iops":..., "operations":..., "elapsed_s":...}.
#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"

namespace {

struct Options {
  std::string target;
  unsigned queue_depth = 32;
  uint32_t block_size = 4096;
  double seconds = 5.0;
  bool direct = false;
  bool fixed = true;     // register the file and the buffers
  bool deferred = true;  // single issuer with deferred task work
};

[[noreturn]] void Fail(const std::string& message) {
  bench::Fail("uring_loop", message);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  bench::ForEachFlag(
      "uring_loop", argc, argv, [&](std::string_view flag, auto& value) {
        if (flag == "--target") {
          options.target = value();
        } else if (flag == "--qd") {
          options.queue_depth = static_cast<unsigned>(std::stoul(value()));
        } else if (flag == "--bs") {
          options.block_size = static_cast<uint32_t>(std::stoul(value()));
        } else if (flag == "--seconds") {
          options.seconds = std::stod(value());
        } else if (flag == "--direct") {
          options.direct = true;
        } else if (flag == "--plain") {
          options.fixed = false;
        } else if (flag == "--coop") {
          options.deferred = false;
        } else {
          Fail("unknown option " + std::string(flag));
        }
      });
  if (options.target.empty()) Fail("--target is required");
  if (options.queue_depth == 0 || options.block_size == 0) Fail("bad sizes");
  return options;
}

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// xorshift64*: cheap and good enough to scatter block numbers.
uint64_t NextRandom(uint64_t* state) {
  uint64_t x = *state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *state = x;
  return x * 0x2545F4914F6CDD1Dull;
}

// The fastest set-up the kernel accepts: single issuer with deferred task
// work, then cooperative task work, then none.
void SetUpRing(io_uring* ring, unsigned entries, bool deferred) {
  const unsigned choices[] = {
      IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
      IORING_SETUP_COOP_TASKRUN, 0};
  int result = -EINVAL;
  for (const unsigned flags : choices) {
    if (!deferred && (flags & IORING_SETUP_DEFER_TASKRUN) != 0) continue;
    result = io_uring_queue_init(entries, ring, flags);
    if (result == 0) return;
  }
  Fail(std::string("io_uring_queue_init: ") + std::strerror(-result));
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  // Without access-time updates, as the engine opens its files, where the
  // file's owner runs the loop.
  const int flags = O_RDONLY | (options.direct ? O_DIRECT : 0);
  int fd = open(options.target.c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = open(options.target.c_str(), flags);
  if (fd < 0) Fail("cannot open " + options.target);
  struct stat status;
  if (fstat(fd, &status) != 0) Fail("cannot size " + options.target);
  const uint64_t blocks = uint64_t(status.st_size) / options.block_size;
  if (blocks == 0) Fail("the target is smaller than one block");

  io_uring ring;
  SetUpRing(&ring, options.queue_depth, options.deferred);
  const unsigned depth = options.queue_depth;
  void* memory = nullptr;
  if (posix_memalign(&memory, 4096, size_t{depth} * options.block_size) != 0) {
    Fail("out of memory");
  }
  auto* data = static_cast<char*>(memory);
  std::vector<iovec> buffers(depth);
  for (unsigned k = 0; k < depth; ++k) {
    buffers[k].iov_base = data + size_t{k} * options.block_size;
    buffers[k].iov_len = options.block_size;
  }
  const bool fixed_buffers =
      options.fixed &&
      io_uring_register_buffers(&ring, buffers.data(), depth) == 0;
  const bool fixed_file =
      options.fixed && io_uring_register_files(&ring, &fd, 1) == 0;

  uint64_t random_state = 0x9E3779B97F4A7C15ull;
  auto queue = [&](unsigned slot) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    const uint64_t offset =
        (NextRandom(&random_state) % blocks) * options.block_size;
    const int file = fixed_file ? 0 : fd;
    if (fixed_buffers) {
      io_uring_prep_read_fixed(sqe, file, buffers[slot].iov_base,
                               options.block_size, offset, int(slot));
    } else {
      io_uring_prep_read(sqe, file, buffers[slot].iov_base, options.block_size,
                         offset);
    }
    if (fixed_file) sqe->flags |= IOSQE_FIXED_FILE;
    io_uring_sqe_set_data64(sqe, slot);
  };

  for (unsigned k = 0; k < depth; ++k) queue(k);
  const int64_t start = NowNs();
  const int64_t end = start + int64_t(options.seconds * 1e9);
  uint64_t completed = 0;
  int64_t now = start;
  bool stopping = false;
  unsigned in_flight = depth;
  while (in_flight > 0) {
    const int submitted = io_uring_submit_and_wait(&ring, 1);
    if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN) {
      Fail(std::string("io_uring_submit_and_wait: ") +
           std::strerror(-submitted));
    }
    now = NowNs();
    stopping = stopping || now >= end;
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      if (cqe->res != int(options.block_size)) {
        Fail("short or failed read: " + std::to_string(cqe->res));
      }
      ++completed;
      if (stopping) {
        --in_flight;
      } else {
        queue(unsigned(io_uring_cqe_get_data64(cqe)));
      }
    }
    io_uring_cq_advance(&ring, seen);
  }
  const double elapsed = double(now - start) / 1e9;
  std::printf("{\"iops\":%.1f,\"operations\":%llu,\"elapsed_s\":%.6f}\n",
              double(completed) / elapsed,
              static_cast<unsigned long long>(completed), elapsed);
  io_uring_queue_exit(&ring);
  close(fd);
  std::free(memory);
  return 0;
}
