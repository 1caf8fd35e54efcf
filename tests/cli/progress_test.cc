// The progress line's text, and the reading of the windows the library is
// still writing.
#include "progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace kni::cli {
namespace {

TEST(FormatProgressTest, PlaceRateAndTimeLeft) {
  // One run is limited by time and the other by bytes; the limit that is set decides whether the
  // line shows seconds or a share of the bytes.
  LiveRun timed{.label = "rnd 4KiB QD32 read", .block_size = 4096};
  timed.seconds_limit = 5;
  LiveRun sized{.label = "seq 1MiB QD8 write", .block_size = 1 << 20};
  sized.bytes_limit = 1'000'000'000;
  struct Case {
    const LiveRun* run;
    ProgressPlace place;
    double elapsed;
    uint64_t bytes;
    double rate;
    const char* text;
  };
  // IOPS is the rate divided by the block size: 409.6e6 / 4096 = 100000. The suite's time left
  // adds the rest of this run: 20.4 + (5.0 - 2.2) = 23.2, shown as 23 s. Zero bytes and a negative
  // rate are left out.
  const Case cases[] = {
      {&timed,
       {"3/8", 20.4},
       2.2,
       1'370'000'000,
       409.6e6,
       "rnd 4KiB QD32 read [3/8]  2.2 / 5.0 s  1.37 GB  409.6 MB/s  100000 "
       "IOPS  suite: 23 s left"},
      {&timed,
       {"3/8, pass 2/5", 122},
       2,
       0,
       1e6,
       "rnd 4KiB QD32 read [3/8, pass 2/5]  2.0 / 5.0 s  1.0 MB/s  244 IOPS  "
       "suite: 2 min 05 s left"},
      // One run: no place and no suite; the rate is not known yet.
      {&timed, {}, 1, 5'000'000, -1, "rnd 4KiB QD32 read  1.0 / 5.0 s  5.0 MB"},
      {&sized,
       {},
       2,
       500'000'000,
       250e6,
       "seq 1MiB QD8 write  500.0 MB / 1.00 GB (50%)  2.0 s  250.0 MB/s  "
       "238 IOPS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatProgress(*c.run, c.place, c.elapsed, c.bytes, c.rate),
              c.text);
  }
}

TEST(PeekWindowBytesTest, ReadsUpToTheFirstUnwrittenWindow) {
  std::vector<korvane_native_throughput_window> windows(
      4, korvane_native_throughput_window{kUnwrittenWindow, 0});
  // Carries the reading position from one call to the next.
  uint64_t next = 0;
  EXPECT_EQ(PeekWindowBytes(windows.data(), windows.size(), &next), 0u);
  windows[0].bytes = 100;
  windows[1].bytes = 200;
  // The result is 200, not 300: each window holds the running total.
  EXPECT_EQ(PeekWindowBytes(windows.data(), windows.size(), &next), 200u);
  EXPECT_EQ(next, 2u);
  // With nothing new, the last total is returned again.
  EXPECT_EQ(PeekWindowBytes(windows.data(), windows.size(), &next), 200u);
  windows[2].bytes = 300;
  windows[3].bytes = 400;
  // All four are written now, so the array's size ends the scan.
  EXPECT_EQ(PeekWindowBytes(windows.data(), windows.size(), &next), 400u);
  EXPECT_EQ(next, 4u);
}

}  // namespace
}  // namespace kni::cli
