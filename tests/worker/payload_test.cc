#include "worker/payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kni {
namespace {

constexpr uint64_t kGuard = 0xA5;

// The slot's stream written out byte by byte, in the plainest form: a
// reference to compare whole blocks against.
class Stream {
 public:
  Stream(uint64_t seed, uint32_t worker, uint32_t slot)
      : state_(seed + slot + 1009ull * worker) {
    if (state_ == 0) state_ = 1;
  }
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  void Append(std::vector<uint8_t>& out, uint32_t count) {
    const uint64_t value = Next();
    for (uint32_t b = 0; b < count; ++b) out.push_back(uint8_t(value >> 8 * b));
  }

 private:
  uint64_t state_;
};

// The expected block: `prefix` random bytes, then a pattern of the next
// eight draws repeated to n (none when the prefix covers the block).
std::vector<uint8_t> Expected(uint32_t n, uint32_t prefix, uint64_t seed,
                              uint32_t worker, uint32_t slot) {
  Stream stream(seed, worker, slot);
  std::vector<uint8_t> out;
  while (out.size() < prefix) {
    stream.Append(out, std::min<uint32_t>(8, prefix - uint32_t(out.size())));
  }
  if (prefix == n) return out;
  std::vector<uint8_t> pattern;
  for (int k = 0; k < 8; ++k) stream.Append(pattern, 8);
  for (uint32_t q = prefix; q < n; ++q)
    out.push_back(pattern[(q - prefix) % 64]);
  return out;
}

// Fills a block with guard bytes on both sides, checks the guards survived
// and returns the block.
std::vector<uint8_t> Fill(uint32_t n, uint32_t io_mode, uint32_t ppm,
                          uint64_t seed, uint32_t worker, uint32_t slot) {
  std::vector<uint8_t> padded(size_t(n) + 16, uint8_t(kGuard));
  FillPayload(padded.data() + 8, n, io_mode, ppm, seed, worker, slot);
  for (size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(padded[k], kGuard) << "byte before the block";
    EXPECT_EQ(padded[8 + n + k], kGuard) << "byte after the block";
  }
  return std::vector<uint8_t>(padded.begin() + 8, padded.end() - 8);
}

TEST(PayloadTest, FirstDrawsOfSeedZero) {
  const std::vector<uint8_t> block = Fill(24, 1, 1'000'000, 0, 0, 0);
  const uint64_t draws[] = {0x0000000040822041ull, 0x100041060C011441ull,
                            0x9B1E842F6E862629ull};
  for (int d = 0; d < 3; ++d) {
    for (int b = 0; b < 8; ++b) {
      EXPECT_EQ(block[8 * d + b], uint8_t(draws[d] >> 8 * b))
          << "draw " << d << " byte " << b;
    }
  }
}

TEST(PayloadTest, LiteralBytes) {
  struct Case {
    uint64_t seed;
    uint32_t worker;
    uint32_t slot;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {0,
       0,
       0,
       {0x41, 0x20, 0x82, 0x40, 0x00, 0x00, 0x00, 0x00, 0x41, 0x14, 0x01, 0x0c,
        0x06, 0x41, 0x00, 0x10}},
      {7,
       3,
       5,
       {0x08, 0x1c, 0x69, 0x39, 0xf2, 0x02, 0x00, 0x00, 0x30, 0xcc, 0xbd, 0x3c,
        0xef, 0xb0, 0xf7, 0xf2}},
      {0, 0, 0, {0x41}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        Fill(uint32_t(c.bytes.size()), 1, 1'000'000, c.seed, c.worker, c.slot),
        c.bytes)
        << "seed " << c.seed << " worker " << c.worker << " slot " << c.slot;
  }
}

TEST(PayloadTest, PartialLastDrawOfAFullyRandomBlock) {
  const std::vector<uint8_t> block = Fill(4100, 1, 999'000, 0, 0, 0);
  EXPECT_EQ(std::vector<uint8_t>(block.end() - 4, block.end()),
            (std::vector<uint8_t>{0x91, 0x83, 0xb5, 0xca}));
  EXPECT_EQ(block, Expected(4100, 4100, 0, 0, 0));
}

TEST(PayloadTest, PrefixLengthAndPattern) {
  struct Case {
    uint32_t n;
    uint32_t ppm;
    uint32_t prefix;
  };
  const Case cases[] = {
      {4096, 500'000, 2048},   {4096, 998'999, 4032}, {4096, 999'000, 4096},
      {4096, 1'000'000, 4096}, {4096, 15'624, 0},     {4096, 15'625, 64},
      {512, 100'000, 0},       {4100, 998'999, 4032}, {4100, 1'000'000, 4100},
      {100, 700'000, 64},      {100, 1, 0},           {1, 500'000, 0},
      {7, 1'000'000, 7},       {63, 999'999, 63},     {64, 998'999, 0},
      {65536, 250'000, 16384},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fill(c.n, 1, c.ppm, 42, 2, 9), Expected(c.n, c.prefix, 42, 2, 9))
        << "n " << c.n << " ppm " << c.ppm;
  }
}

TEST(PayloadTest, PatternRepeatsFromThePrefixEnd) {
  // At 500,000 ppm a 4096-byte block is 2048 random bytes and 32 copies of
  // one 64-byte pattern; at 15,624 ppm it is 64 copies and nothing else.
  const std::vector<uint8_t> half = Fill(4096, 1, 500'000, 3, 1, 4);
  for (uint32_t q = 2048 + 64; q < 4096; ++q) ASSERT_EQ(half[q], half[q - 64]);
  EXPECT_NE(std::vector<uint8_t>(half.begin() + 1984, half.begin() + 2048),
            std::vector<uint8_t>(half.begin() + 2048, half.begin() + 2112));
  const std::vector<uint8_t> low = Fill(4096, 1, 15'624, 3, 1, 4);
  for (uint32_t q = 64; q < 4096; ++q) ASSERT_EQ(low[q], low[q - 64]);
}

TEST(PayloadTest, SlotSeedsThatCoincide) {
  // Slot 1 of seed 0 has the seed slot 0 gets from the zero rule, as does
  // slot 1 of a seed that wraps to 0.
  const std::vector<uint8_t> zero = Fill(256, 1, 400'000, 0, 0, 0);
  EXPECT_EQ(Fill(256, 1, 400'000, 0, 0, 1), zero);
  EXPECT_EQ(Fill(256, 1, 400'000, ~0ull, 0, 2), zero);
  // Slot l + 1009 of worker i meets slot l of worker i + 1.
  EXPECT_EQ(Fill(256, 1, 400'000, 11, 4, 1009 + 6),
            Fill(256, 1, 400'000, 11, 5, 6));
  // Neighbouring slots differ.
  EXPECT_NE(Fill(256, 1, 400'000, 11, 4, 6), Fill(256, 1, 400'000, 11, 4, 7));
}

TEST(PayloadTest, ZeroCases) {
  struct Case {
    uint32_t io_mode;
    uint32_t ppm;
  };
  const Case cases[] = {{1, 0}, {0, 1'000'000}, {0, 500'000}, {2, 1'000'000}};
  for (const Case& c : cases) {
    EXPECT_EQ(Fill(4100, c.io_mode, c.ppm, 5, 1, 2),
              std::vector<uint8_t>(4100, 0))
        << "io_mode " << c.io_mode << " ppm " << c.ppm;
  }
}

TEST(PayloadTest, AnyEntropyGivesANonZeroBlock) {
  for (uint32_t n : {1u, 8u, 64u, 4096u}) {
    const std::vector<uint8_t> block = Fill(n, 1, 1, 0, 0, 0);
    EXPECT_NE(block, std::vector<uint8_t>(n, 0)) << "n " << n;
  }
}

TEST(PayloadTest, LargestBlock) {
  constexpr uint32_t kMaxBlock = 64u << 20;
  EXPECT_EQ(Fill(kMaxBlock, 1, 1'000'000, 9, 63, 1023),
            Expected(kMaxBlock, kMaxBlock, 9, 63, 1023));
  EXPECT_EQ(Fill(kMaxBlock, 1, 300'000, 9, 63, 1023),
            Expected(kMaxBlock, 20132608, 9, 63, 1023));
}

}  // namespace
}  // namespace kni
