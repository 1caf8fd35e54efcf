// compute_loop: what this machine gives N threads that do nothing but
// arithmetic, to set beside the engine's own scaling from 1 worker to N.
//
// Each thread runs four independent chains of integer additions, shifts and
// exclusive ors: several instructions a cycle, no memory traffic, no system
// call, no shared cache line. Such code runs at full speed only while the
// physical core is its own; on a shared virtual machine a host thread on the
// same core (a hyperthread sibling) can take a large part of it. Its ratio
// from 1 thread to N is what the engine's null target, which is just as
// core-bound, can at best expect here.
//
// Usage: compute_loop [--threads N] [--seconds S]
// Prints one JSON line: {"iops":..., "threads":..., "elapsed_s":...}, where
// "iops" counts blocks of the loop per second, summed over the threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "flags.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStepsPerBlock = 100000;

// Runs blocks of the loop until `end`; returns how many.
uint64_t Spin(Clock::time_point end) {
  uint64_t a = 1, b = 2, c = 3, d = 4, blocks = 0;
  do {
    for (int i = 0; i < kStepsPerBlock; ++i) {
      a += static_cast<uint64_t>(i);
      b ^= a;
      c += b >> 3;
      d ^= c + static_cast<uint64_t>(i);
    }
    ++blocks;
  } while (Clock::now() < end);
  // Keeps the chains live, so that the compiler cannot drop them.
  return blocks + ((a ^ b ^ c ^ d) == 0 ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 1;
  double seconds = 5.0;
  bench::ForEachFlag(
      "compute_loop", argc, argv, [&](std::string_view flag, auto& value) {
        if (flag == "--threads") {
          threads = static_cast<unsigned>(std::stoul(value()));
        } else if (flag == "--seconds") {
          seconds = std::stod(value());
        } else {
          bench::Fail("compute_loop", "unknown option " + std::string(flag));
        }
      });
  if (threads == 0 || threads > 1024 || !(seconds > 0)) {
    bench::Fail("compute_loop", "give --threads 1..1024 and --seconds above 0");
  }

  // All threads start together once every one of them exists.
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<uint64_t> counts(threads);
  std::vector<std::thread> pool;
  Clock::time_point end;
  for (unsigned k = 0; k < threads; ++k) {
    pool.emplace_back([&, k] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      counts[k] = Spin(end);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const Clock::time_point start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(seconds));
  go.store(true, std::memory_order_release);
  uint64_t total = 0;
  for (unsigned k = 0; k < threads; ++k) {
    pool[k].join();
    total += counts[k];
  }
  const double elapsed =
      std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"iops\":%.1f,\"threads\":%u,\"elapsed_s\":%.6f}\n",
              static_cast<double>(total) / elapsed, threads, elapsed);
  return 0;
}
