/*
 * Checks the arithmetic that shapes a run: how ring entries divide over workers, how deep each
 * queue goes, which I/O path is taken, which words describe the file access, and which part of the
 * latency array belongs to which worker. Tables give inputs with worked results, while loops over
 * small sizes test what must hold for any split, such as parts adding up to the whole. The tests
 * share no state and can run in any order. The results build on each other: a share bounds the
 * depth, the depth bounds the dequeue limit, and that limit selects the clock mode.
 */
#include "worker/plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "korvane_native_io.h"
#include "worker/latency.h"

namespace kni {
namespace {

TEST(PlanTest, OffsetShares) {
  struct Case {
    uint64_t q;
    uint32_t w;
    uint32_t partition_mode;
    std::vector<uint64_t> shares;
  };
  // Mode 0 hands the remainder out one by one, so 10 over 3 is 4, 3, 3. Mode 1 deals chunks of the
  // rounded-up quotient until nothing is left: 10 over 3 is 4, 4, 2, and 5 over 4 is 2, 2, 1, 0,
  // with an idle last worker. An unknown mode such as 7 behaves as mode 0.
  const Case cases[] = {
      {10, 3, 0, {4, 3, 3}},   {10, 3, 1, {4, 4, 2}},
      {5, 4, 1, {2, 2, 1, 0}}, {5, 4, 0, {2, 1, 1, 1}},
      {10, 3, 7, {4, 3, 3}},   {1, 1, 0, {1}},
      {1, 1, 1, {1}},          {64, 64, 1, std::vector<uint64_t>(64, 1)},
      {2, 3, 0, {1, 1, 0}},    {1'000'001, 2, 1, {500'001, 500'000}},
  };
  for (const Case& c : cases) {
    for (uint32_t i = 0; i < c.w; ++i) {
      EXPECT_EQ(OffsetShare(c.q, c.w, i, c.partition_mode), c.shares[i])
          << "Q " << c.q << " W " << c.w << " mode " << c.partition_mode
          << " worker " << i;
    }
  }
}

// A sum below q would leave entries undone and a sum above it would repeat some. The loops reach
// past 64 entries, so they cover uneven splits at the highest worker count tested.
TEST(PlanTest, SharesCoverTheRingExactlyOnce) {
  for (uint32_t mode : {0u, 1u}) {
    for (uint64_t q = 1; q <= 130; ++q) {
      for (uint32_t w = 1; w <= 64 && w <= q; ++w) {
        uint64_t total = 0;
        for (uint32_t i = 0; i < w; ++i) total += OffsetShare(q, w, i, mode);
        ASSERT_EQ(total, q) << "Q " << q << " W " << w << " mode " << mode;
      }
    }
  }
}

// Near 2^64 entries (random offsets: the ring is only a count) the ceiling
// must not wrap, or every share would be 0 and the run would do nothing.
TEST(PlanTest, ContiguousSharesOfAHugeCountDoNotWrap) {
  constexpr uint64_t kMax = ~0ull;
  struct Case {
    uint64_t q;
    uint32_t w;
  };
  // With the usual (q + w - 1) / w, each of these sums passes 2^64. The last case is the smallest
  // count that does so for 64 workers: kMax - 62 + 63 is exactly 2^64, which wraps to 0.
  for (const Case& c : {Case{kMax, 2}, Case{kMax, 64}, Case{kMax - 1, 3},
                        Case{kMax - 62, 64}}) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < c.w; ++i) {
      const uint64_t share = OffsetShare(c.q, c.w, i, 1);
      EXPECT_GT(share, 0u) << "Q " << c.q << " W " << c.w << " worker " << i;
      total += share;
    }
    EXPECT_EQ(total, c.q) << "Q " << c.q << " W " << c.w;
  }
  EXPECT_EQ(CeilingDivide(kMax, 2), 1ull << 63);
  EXPECT_EQ(CeilingDivide(kMax, 1), kMax);
  EXPECT_EQ(CeilingDivide(0, 7), 0u);
  EXPECT_EQ(CeilingDivide(1'000'000, 3), 333'334u);
}

TEST(PlanTest, WorkersWithAShare) {
  struct Case {
    uint64_t q;
    uint32_t w, partition_mode, expected;
  };
  // In mode 1, 65 entries over 64 workers go out in chunks of 2: 32 workers get 2, one gets 1 and
  // 31 get none, hence 33. For 130 the chunk is 3, so 43 workers take 129 and a 44th takes the
  // last one. Mode 0 leaves nobody idle once there are as many entries as workers.
  const Case cases[] = {
      {65, 64, 1, 33}, {65, 64, 0, 64}, {5, 4, 1, 3},       {10, 3, 1, 3},
      {64, 64, 1, 64}, {1, 1, 1, 1},    {~0ull, 64, 1, 64}, {130, 64, 1, 44},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkersWithAShare(c.q, c.w, c.partition_mode), c.expected)
        << "Q " << c.q << " W " << c.w << " mode " << c.partition_mode;
  }
  // The count agrees with the shares themselves.
  for (uint64_t q = 1; q <= 130; ++q) {
    for (uint32_t w = 1; w <= 64 && w <= q; ++w) {
      uint32_t non_empty = 0;
      for (uint32_t i = 0; i < w; ++i) non_empty += OffsetShare(q, w, i, 1) > 0;
      ASSERT_EQ(WorkersWithAShare(q, w, 1), non_empty)
          << "Q " << q << " W " << w;
    }
  }
}

TEST(PlanTest, EffectiveQueueDepth) {
  struct Case {
    uint32_t queue_depth;
    uint64_t share;
    uint32_t depth;
  };
  // The depth is the smaller of the two inputs but never below 1, even for an empty share. The
  // share of 2^40 has 32 zero low bits, so cutting it to 32 bits before comparing would give depth
  // 1 instead of 1024.
  const Case cases[] = {
      {32, 3, 3},
      {64, 1, 1},
      {1, 100, 1},
      {1024, 5000, 1024},
      {1024, 1ull << 40, 1024},
      {5, 0, 1},
      {8, 8, 8},
      {2, 2, 2},
      {2, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EffectiveQueueDepth(c.queue_depth, c.share), c.depth)
        << "queue_depth " << c.queue_depth << " share " << c.share;
  }
}

TEST(PlanTest, PathChoice) {
  struct Case {
    uint32_t depth;
    uint32_t workers;
    bool null_target;
    bool depth_one_path;
  };
  // All three conditions must hold: depth 1, one worker and a real target. Changing any one of
  // them selects the other path.
  const Case cases[] = {
      {1, 1, false, true},  {1, 1, true, false},  {1, 2, false, false},
      {2, 1, false, false}, {8, 1, false, false}, {1, 64, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsesQueueDepthOnePath(c.depth, c.workers, c.null_target),
              c.depth_one_path)
        << "D " << c.depth << " W " << c.workers << " null " << c.null_target;
  }
}

TEST(PlanTest, FileFlagWord) {
  // The index is the low three flag bits. Bit 0 adds 0x20000000, bit 1 adds 0x80000000, and bit 2
  // replaces 0x10000000 with 0x08000000. Flags 5 thus give 0x68000080.
  const uint32_t words[8] = {0x50000080, 0x70000080, 0xD0000080, 0xF0000080,
                             0x48000080, 0x68000080, 0xC8000080, 0xE8000080};
  for (uint32_t flags = 0; flags < 8; ++flags) {
    EXPECT_EQ(FileFlagWord(flags), words[flags]) << "flags " << flags;
    // Latency samples, random offsets, null target and the meaningless bits
    // never reach the flag word.
    EXPECT_EQ(FileFlagWord(flags | KORVANE_FLAG_NATIVE_LATENCY_SAMPLES |
                           KORVANE_FLAG_NATIVE_RANDOM_OFFSETS |
                           KORVANE_FLAG_NATIVE_NULL_TARGET),
              words[flags]);
    EXPECT_EQ(FileFlagWord(flags | 0xFFFFFFF8u), words[flags]);
  }
}

// Only the value 1 adds 0x40000000; 2 gets the same word as 0.
TEST(PlanTest, DesiredAccess) {
  EXPECT_EQ(DesiredAccess(0), 0x80000000u);
  EXPECT_EQ(DesiredAccess(1), 0xC0000000u);
  EXPECT_EQ(DesiredAccess(2), 0x80000000u);
}

TEST(PlanTest, EffectiveDequeueLimit) {
  struct Case {
    uint32_t completion_batch;
    uint32_t depth;
    uint32_t limit;
  };
  // A batch of 0 means no limit of its own, so the depth applies. Otherwise the smaller value
  // wins: 3 of 8 stays 3, while 100 of 8 becomes 8.
  const Case cases[] = {{0, 8, 8}, {100, 8, 8}, {3, 8, 3}, {1, 8, 1},
                        {8, 8, 8}, {0, 1, 1},   {5, 1, 1}, {0, 1024, 1024}};
  for (const Case& c : cases) {
    EXPECT_EQ(EffectiveDequeueLimit(c.completion_batch, c.depth), c.limit)
        << "completion_batch " << c.completion_batch << " D " << c.depth;
  }
}

TEST(PlanTest, LatencySlices) {
  struct Case {
    uint64_t capacity;
    uint32_t w;
    std::vector<LatencySlice> slices;
  };
  // Worker i starts at i * M / W rounded down and ends where the next one starts. For 10 over 4
  // the starts are 0, 2, 5 and 7. With fewer elements than workers some slices are empty, as for
  // worker 0 of 3 over 4.
  const Case cases[] = {
      {10, 4, {{0, 2}, {2, 3}, {5, 2}, {7, 3}}},
      {3, 4, {{0, 0}, {0, 1}, {1, 1}, {2, 1}}},
      {1, 1, {{0, 1}}},
      {1'000'000, 3, {{0, 333'333}, {333'333, 333'333}, {666'666, 333'334}}},
  };
  for (const Case& c : cases) {
    for (uint32_t i = 0; i < c.w; ++i) {
      const LatencySlice slice =
          ComputeLatencySlice(i, c.w, c.capacity, true, true);
      EXPECT_EQ(slice.start, c.slices[i].start)
          << "M " << c.capacity << " W " << c.w << " worker " << i;
      EXPECT_EQ(slice.length, c.slices[i].length)
          << "M " << c.capacity << " W " << c.w << " worker " << i;
    }
  }
}

// Each slice must begin where the previous one ended, so no two workers share an element and none
// is skipped. Lengths differ by at most one.
TEST(PlanTest, LatencySlicesTileTheArray) {
  for (uint64_t capacity = 1; capacity <= 200; ++capacity) {
    for (uint32_t w = 1; w <= 64; ++w) {
      uint64_t next = 0;
      for (uint32_t i = 0; i < w; ++i) {
        const LatencySlice slice =
            ComputeLatencySlice(i, w, capacity, true, true);
        ASSERT_EQ(slice.start, next) << "M " << capacity << " W " << w;
        ASSERT_GE(slice.length, capacity / w);
        ASSERT_LE(slice.length, capacity / w + 1);
        next += slice.length;
      }
      ASSERT_EQ(next, capacity) << "M " << capacity << " W " << w;
    }
  }
}

// The start must be 0 as well as the length, also for the later workers, whose start would
// otherwise be above 0.
TEST(PlanTest, NoLatencySliceWithoutSamplingOrArray) {
  struct Case {
    uint64_t capacity;
    bool sampling;
    bool array_present;
  };
  const Case cases[] = {
      {10, false, true}, {10, true, false}, {0, true, true}, {0, false, false}};
  for (const Case& c : cases) {
    for (uint32_t i = 0; i < 4; ++i) {
      const LatencySlice slice =
          ComputeLatencySlice(i, 4, c.capacity, c.sampling, c.array_present);
      EXPECT_EQ(slice.start, 0u);
      EXPECT_EQ(slice.length, 0u);
    }
  }
}

TEST(PlanTest, LatencyClockMode) {
  // Without sampling the mode is 0 whatever the limit. With sampling, a limit of 1 gives mode 2
  // and a larger one gives mode 1.
  EXPECT_EQ(LatencyClockMode(false, 1), 0u);
  EXPECT_EQ(LatencyClockMode(false, 8), 0u);
  EXPECT_EQ(LatencyClockMode(true, 1), 2u);
  EXPECT_EQ(LatencyClockMode(true, 8), 1u);
  EXPECT_EQ(LatencyClockMode(true, 2), 1u);
  // The clock mode follows the dequeue limit of the effective depth.
  EXPECT_EQ(LatencyClockMode(true, EffectiveDequeueLimit(0, 8)), 1u);
  EXPECT_EQ(LatencyClockMode(true, EffectiveDequeueLimit(1, 8)), 2u);
  EXPECT_EQ(LatencyClockMode(true, EffectiveDequeueLimit(0, 1)), 2u);
  // The batch of 16 is first cut to the depth of 1, so this counts as a single dequeue.
  EXPECT_EQ(LatencyClockMode(true, EffectiveDequeueLimit(16, 1)), 2u);
}

}  // namespace
}  // namespace kni
