// The progress line on a terminal: redrawn in place while a run of more than
// a second is in progress, and never drawn when output is not a terminal.
#ifndef KORVANE_CLI_PROGRESS_H_
#define KORVANE_CLI_PROGRESS_H_

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "engine.h"

namespace kni::cli {

// Where a run stands among the runs of a suite: "3/8" or "3/8, pass 2/5",
// and the seconds the runs after it will take; empty and 0 for one run.
struct ProgressPlace {
  std::string place;
  double seconds_after = 0;
};

// The text of the line: the place in the suite, elapsed against the time
// limit or bytes against the byte limit, the bytes so far, the rate over the
// last second (MB/s and IOPS, when known: rate below 0 is unknown), and the
// time left for the whole suite.
std::string FormatProgress(const LiveRun& run, const ProgressPlace& place,
                           double elapsed_seconds, uint64_t bytes,
                           double bytes_per_second);

// The cumulative bytes of the last throughput window the library has
// written, scanning on from *next (the first element not yet seen) and
// moving it on. The windows are written in order, each an aligned 8-byte
// count, so a concurrent read sees either the preset kUnwrittenWindow or a
// final value.
uint64_t PeekWindowBytes(korvane_native_throughput_window* windows,
                         uint64_t capacity, uint64_t* next);

// Draws the line for each run it observes, from a thread of its own.
// RunStarted and RunEnded come from one thread; Show and Clear must not be
// called during a run. Thread-compatible otherwise.
class ProgressLine : public RunObserver {
 public:
  // Draws on stream only when enabled (the caller checks for a terminal).
  ProgressLine(std::FILE* stream, bool enabled)
      : stream_(stream), enabled_(enabled) {}
  ~ProgressLine() override { RunEnded(); }

  // Where the next runs stand, until changed; called between runs.
  void SetPlace(ProgressPlace place) { place_ = std::move(place); }

  void RunStarted(const LiveRun& run) override;
  void RunEnded() override;

  // Draws text in place of the current line now.
  void Show(std::string_view text);
  void Clear();

 private:
  void Draw(const LiveRun& run, const ProgressPlace& place);

  std::FILE* stream_;
  bool enabled_;
  ProgressPlace place_;
  bool drawn_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kni::cli

#endif  // KORVANE_CLI_PROGRESS_H_
