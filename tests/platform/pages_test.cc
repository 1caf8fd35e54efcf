// Page allocation through the platform layer: aligned, zeroed, writable
// memory that is released without a size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/os.h"

namespace kni {
namespace {

// Drives os::AllocatePages and os::FreePages through sizes around page boundaries, repeated reuse,
// many live blocks and requests that cannot be met. Blocks are filled with a known byte before
// release or inspection, so stale contents or overlap show up as a wrong value.
constexpr uintptr_t kPage = 4096;

bool AllZero(const unsigned char* bytes, uint64_t size) {
  return std::all_of(bytes, bytes + size,
                     [](unsigned char b) { return b == 0; });
}

TEST(PlatformPagesTest, AllocationsAreAlignedZeroedAndWritable) {
  const uint64_t kSizes[] = {1,          kPage - 1, kPage,    kPage + 1,
                             65536 + 17, 3u << 20,  64u << 20};
  for (const uint64_t size : kSizes) {
    SCOPED_TRACE(size);
    auto* bytes = static_cast<unsigned char*>(os::AllocatePages(size));
    ASSERT_NE(bytes, nullptr) << os::LastError();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % kPage, 0u);
    EXPECT_TRUE(AllZero(bytes, size));
    std::memset(bytes, 0xA5, size);  // Every byte asked for is writable.
    EXPECT_EQ(bytes[size - 1], 0xA5);
    os::FreePages(bytes);
  }
}

TEST(PlatformPagesTest, MemoryIsZeroedAgainAfterItWasReleased) {
  for (int round = 0; round < 4; ++round) {
    auto* bytes = static_cast<unsigned char*>(os::AllocatePages(3 * kPage));
    ASSERT_NE(bytes, nullptr);
    ASSERT_TRUE(AllZero(bytes, 3 * kPage)) << "round " << round;
    // Dirties the whole block, so if the next round gets the same memory back, leftover 0xFF bytes
    // fail its zero check.
    std::memset(bytes, 0xFF, 3 * kPage);
    os::FreePages(bytes);
  }
}

TEST(PlatformPagesTest, ManyLiveAllocationsDoNotOverlap) {
  constexpr int kCount = 64;
  unsigned char* blocks[kCount];
  for (int i = 0; i < kCount; ++i) {
    blocks[i] = static_cast<unsigned char*>(os::AllocatePages(100 + i));
    ASSERT_NE(blocks[i], nullptr);
    // Block i holds 100 + i bytes of value i, and all blocks stay live until the second loop. An
    // overlap would overwrite an end that loop checks: for block 63, bytes 0 and 162.
    std::memset(blocks[i], i, 100 + i);
  }
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(blocks[i][0], i);
    EXPECT_EQ(blocks[i][99 + i], i);
    os::FreePages(blocks[i]);
  }
}

TEST(PlatformPagesTest, ImpossibleRequestsFailCleanly) {
  for (const uint64_t size : {uint64_t{0}, uint64_t{1} << 62, ~uint64_t{0}}) {
    SCOPED_TRACE(size);
    // Cleared first, or a code left by an earlier call could satisfy the check below.
    os::SetLastError(0);
    EXPECT_EQ(os::AllocatePages(size), nullptr);
    EXPECT_NE(os::LastError(), 0u);
  }
}

TEST(PlatformPagesTest, ReleasingNullDoesNothing) { os::FreePages(nullptr); }

}  // namespace
}  // namespace kni
