/*
 * Draws a status line for the current run from a background thread. RunStarted starts the thread,
 * Draw polls the throughput windows while the run fills them, and RunEnded stops and joins it
 * before clearing the line. The mutex and condition variable carry the stop signal, which also
 * cuts short the wait between redraws.
 */
#include "progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <utility>

namespace kni::cli {
namespace {

// The line stays away for runs that end within this time.
constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
constexpr double kRedrawSeconds =
    std::chrono::duration<double>(kRedrawInterval).count();
// The current rate is taken over this span of redraws.
constexpr double kRateSpan = 1.0;

std::string DecimalBytes(uint64_t bytes) {
  if (bytes >= 1'000'000'000) return fmt::format("{:.2f} GB", bytes / 1e9);
  return fmt::format("{:.1f} MB", bytes / 1e6);
}

}  // namespace

std::string FormatProgress(const LiveRun& run, const ProgressPlace& place,
                           double elapsed_seconds, uint64_t bytes,
                           double bytes_per_second) {
  std::string line = run.label;
  if (!place.place.empty()) line += fmt::format(" [{}]", place.place);
  line += "  ";
  double left = -1;  // of this run, in seconds; below 0: unknown
  if (run.seconds_limit > 0) {
    line +=
        fmt::format("{:.1f} / {:.1f} s", elapsed_seconds, run.seconds_limit);
    if (bytes > 0) line += fmt::format("  {}", DecimalBytes(bytes));
    // Only a time limit gives an estimate; with a byte limit left stays at -1 and no suite time is
    // shown.
    left = std::max(run.seconds_limit - elapsed_seconds, 0.0);
  } else if (run.bytes_limit > 0) {
    line += fmt::format("{} / {} ({:.0f}%)  {:.1f} s", DecimalBytes(bytes),
                        DecimalBytes(run.bytes_limit),
                        100.0 * static_cast<double>(bytes) /
                            static_cast<double>(run.bytes_limit),
                        elapsed_seconds);
  } else {
    line += fmt::format("{:.1f} s", elapsed_seconds);
  }
  if (bytes_per_second >= 0) {
    line += fmt::format("  {:.1f} MB/s", bytes_per_second / 1e6);
    if (run.block_size > 0) {
      line += fmt::format("  {:.0f} IOPS", bytes_per_second / run.block_size);
    }
  }
  if (!place.place.empty() && left >= 0) {
    // Adding 0.5 rounds to whole seconds: 2.0 left and 70 after give 72, shown as "1 min 12 s".
    const auto total = static_cast<uint64_t>(left + place.seconds_after + 0.5);
    line += total >= 60 ? fmt::format("  suite: {} min {:02} s left",
                                      total / 60, total % 60)
                        : fmt::format("  suite: {} s left", total);
  }
  return line;
}

uint64_t PeekWindowBytes(korvane_native_throughput_window* windows,
                         uint64_t capacity, uint64_t* next) {
  uint64_t bytes = 0;
  // Start from the last window already seen. Returning 0 when nothing new has arrived would make
  // the unsigned difference in Draw wrap around.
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
  // Joins a thread left from an earlier run; assigning to a joinable std::thread would end the
  // program. With no thread left, stop_ can be reset without the lock.
  RunEnded();
  stop_ = false;
  // The thread gets copies of run and place, but the window array behind run.windows is shared and
  // must live until RunEnded.
  thread_ = std::thread([this, run, place = place_] { Draw(run, place); });
}

void ProgressLine::RunEnded() {
  if (!thread_.joinable()) return;
  {
    // Setting stop_ under the lock keeps Draw from missing the wake-up between testing stop_ and
    // going to sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  Clear();
}

void ProgressLine::Draw(const LiveRun& run, const ProgressPlace& place) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t next_window = 0;
  // The byte counts of the last second's redraws, for the current rate.
  std::deque<std::pair<double, uint64_t>> recent;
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
    recent.emplace_back(elapsed, bytes);
    // Drop the oldest sample while the next one still spans a second: at 2.25 s, samples from 1.0
    // and 1.2 s lose the first.
    while (recent.size() > 2 && elapsed - recent[1].first >= kRateSpan) {
      recent.pop_front();
    }
    const double span = elapsed - recent.front().first;
    // The first redraw has a span of 0, so the rate stays unknown until at least 0.1 s lies
    // between samples.
    const double rate =
        run.windows == nullptr || span < kRedrawSeconds / 2
            ? -1
            : static_cast<double>(bytes - recent.front().second) / span;
    Show(FormatProgress(run, place, elapsed, bytes, rate));
  } while (!wake_.wait_for(lock, kRedrawInterval, [this] { return stop_; }));
}

void ProgressLine::Show(std::string_view text) {
  if (!enabled_) return;
  // Carriage return, then the terminal sequence that erases to the end of the line, so a shorter
  // text leaves no remains.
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
