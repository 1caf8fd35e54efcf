// Large page allocations on Linux: placed and marked so that the kernel can
// back them with transparent huge pages, and released in full.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/os.h"

namespace kni {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// The mode in /sys/kernel/mm/transparent_hugepage/enabled ("always",
// "madvise" or "never"), or "" where the kernel has none.
std::string HugePageMode() {
  std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(file, text);
  const size_t open = text.find('[');
  const size_t close = text.find(']');
  if (open == std::string::npos || close == std::string::npos) return "";
  return text.substr(open + 1, close - open - 1);
}

struct Mapping {
  bool found = false;
  bool huge_page_eligible = false;  // smaps' "THPeligible: 1"
};

// The mapping of /proc/self/smaps that holds `address`.
Mapping MappingAt(const void* address) {
  const auto wanted = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  Mapping mapping;
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long long start = 0;
    unsigned long long end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2 &&
        line.find(':') > line.find(' ')) {
      if (inside) break;
      inside = wanted >= start && wanted < end;
      mapping.found = mapping.found || inside;
      continue;
    }
    if (inside && line.rfind("THPeligible:", 0) == 0) {
      mapping.huge_page_eligible = line.find('1') != std::string::npos;
    }
  }
  return mapping;
}

TEST(PlatformLinuxPagesTest, LargeAllocationsStartOnAHugePageAndAskForThem) {
  // From 1 MiB up, where a block in small pages is more segments than a
  // virtio request holds.
  if (HugePageMode() != "madvise" && HugePageMode() != "always") {
    GTEST_SKIP() << "transparent huge pages are off: " << HugePageMode();
  }
  for (const uint64_t size : {uint64_t{1} << 20, (uint64_t{8} << 20) + 5}) {
    SCOPED_TRACE(size);
    auto* bytes = static_cast<unsigned char*>(os::AllocatePages(size));
    ASSERT_NE(bytes, nullptr) << os::LastError();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % kHugePage, 0u);
    const Mapping mapping = MappingAt(bytes);
    ASSERT_TRUE(mapping.found);
    EXPECT_TRUE(mapping.huge_page_eligible);
    std::memset(bytes, 0x5A, size);
    os::FreePages(bytes);
    // Released in full: the memory and the header page below it, which lies
    // in the gap the alignment left.
    EXPECT_FALSE(MappingAt(bytes).found);
    EXPECT_FALSE(MappingAt(bytes - 1).found);
    EXPECT_FALSE(MappingAt(bytes + size - 1).found);
  }
}

}  // namespace
}  // namespace kni
