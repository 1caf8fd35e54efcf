#include "progress.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

namespace kni::cli {
namespace {

// The line stays away for runs that end within this time.
constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

std::string DecimalBytes(uint64_t bytes) {
  if (bytes >= 1'000'000'000) return fmt::format("{:.2f} GB", bytes / 1e9);
  return fmt::format("{:.1f} MB", bytes / 1e6);
}

}  // namespace

std::string FormatProgress(const LiveRun& run, double elapsed_seconds,
                           uint64_t bytes) {
  std::string line = fmt::format("{}  ", run.label);
  if (run.seconds_limit > 0) {
    line +=
        fmt::format("{:.1f} / {:.1f} s", elapsed_seconds, run.seconds_limit);
    if (bytes > 0) line += fmt::format("  {}", DecimalBytes(bytes));
  } else if (run.bytes_limit > 0) {
    line += fmt::format("{} / {} ({:.0f}%)  {:.1f} s", DecimalBytes(bytes),
                        DecimalBytes(run.bytes_limit),
                        100.0 * static_cast<double>(bytes) /
                            static_cast<double>(run.bytes_limit),
                        elapsed_seconds);
  } else {
    line += fmt::format("{:.1f} s", elapsed_seconds);
  }
  return line;
}

uint64_t PeekWindowBytes(korvane_native_throughput_window* windows,
                         uint64_t capacity, uint64_t* next) {
  uint64_t bytes = 0;
  if (*next > 0) {
    bytes = std::atomic_ref<uint64_t>(windows[*next - 1].bytes)
                .load(std::memory_order_relaxed);
  }
  while (*next < capacity) {
    const uint64_t value = std::atomic_ref<uint64_t>(windows[*next].bytes)
                               .load(std::memory_order_relaxed);
    if (value == kUnwrittenWindow) break;
    bytes = value;
    ++*next;
  }
  return bytes;
}

void ProgressLine::RunStarted(const LiveRun& run) {
  if (!enabled_) return;
  RunEnded();
  stop_ = false;
  thread_ = std::thread([this, run] { Draw(run); });
}

void ProgressLine::RunEnded() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  Clear();
}

void ProgressLine::Draw(const LiveRun& run) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t next_window = 0;
  std::unique_lock lock(mutex_);
  if (wake_.wait_for(lock, kQuietStart, [this] { return stop_; })) return;
  do {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    const uint64_t bytes =
        run.windows == nullptr
            ? 0
            : PeekWindowBytes(run.windows, run.window_capacity, &next_window);
    Show(FormatProgress(run, elapsed, bytes));
  } while (!wake_.wait_for(lock, kRedrawInterval, [this] { return stop_; }));
}

void ProgressLine::Show(std::string_view text) {
  if (!enabled_) return;
  fmt::print(stream_, "\r\x1b[K{}", text);
  std::fflush(stream_);
  drawn_ = true;
}

void ProgressLine::Clear() {
  if (!enabled_ || !drawn_) return;
  fmt::print(stream_, "\r\x1b[K");
  std::fflush(stream_);
  drawn_ = false;
}

}  // namespace kni::cli
