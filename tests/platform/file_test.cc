// Opening files through the platform layer: existing files only, with every
// flag word the engine passes, and the file-size query.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os.h"
#include "support/files.h"

namespace kni {
namespace {

using testing::ScratchDir;
using testing::ToNativePath;

// Each test makes its own file or path in a fresh ScratchDir, opens it through Open and checks the
// returned handle, then closes it. A null handle means failure, with the reason in os::LastError,
// which has to be read before another platform call can replace it. Only the flag-word test moves
// data; it uses TransferAndWait, which joins the start of an overlapped request with the wait for
// its result.
constexpr uint32_t kFileNotFound = 2;  // ENOENT and ERROR_FILE_NOT_FOUND.
// A file system without direct I/O (tmpfs on Linux) refuses such an open
// with EINVAL.
constexpr uint32_t kDirectIoRefused = 22;
constexpr uint32_t kReadWrite = os::kGenericRead | os::kGenericWrite;
// Both rights are shared because TheSameFileCanBeOpenedTwice holds two read-write handles at once.
constexpr uint32_t kShare = os::kFileShareRead | os::kFileShareWrite;
// Transfer lengths and offsets are multiples of this, since unbuffered I/O needs both aligned.
constexpr uint32_t kBlock = 4096;

os::File* Open(const std::filesystem::path& path, uint32_t access,
               uint32_t flags) {
  return os::OpenFile(ToNativePath(path).c_str(), access, kShare,
                      os::kOpenExisting, flags);
}

// One I/O on a file without a port, waited for in GetOverlappedResult.
bool TransferAndWait(os::File* file, bool write, void* buffer, uint64_t offset,
                     uint32_t* bytes) {
  os::Overlapped overlapped = {};
  // The 64-bit offset travels in two halves: 4096 gives 4096 and 0, while 2^32 + 4096 would give
  // 4096 and 1.
  overlapped.offset = static_cast<uint32_t>(offset);
  overlapped.offset_high = static_cast<uint32_t>(offset >> 32);
  const bool done = write ? os::WriteFile(file, buffer, kBlock, &overlapped)
                          : os::ReadFile(file, buffer, kBlock, &overlapped);
  // A false return with the pending error is a normal start. Any other error means there is
  // nothing to wait for, and `bytes` keeps its old value.
  if (!done && os::LastError() != os::kErrorIoPending) return false;
  // The wait must end before returning, because the request refers to `overlapped` on this stack
  // frame.
  return os::GetOverlappedResult(file, &overlapped, bytes, /*wait=*/true);
}

TEST(PlatformFileTest, MissingPathFailsWithFileNotFound) {
  ScratchDir dir;
  for (const uint32_t access : {os::kGenericRead, kReadWrite}) {
    SCOPED_TRACE(access);
    const auto path = dir / "absent.bin";
    EXPECT_EQ(Open(path, access, 0x50000080u), nullptr);
    EXPECT_EQ(os::LastError(), kFileNotFound);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the open created it";
  }
}

// The flag words the engine builds from its configuration flags, each opened
// for reading and for writing, then used for a real read (and write).
TEST(PlatformFileTest, EveryFlagWordOpensAndTransfers) {
  struct Case {
    uint32_t flags;
    const char* meaning;
  };
  const Case kCases[] = {
      {0x50000080u, "random-access hint"},
      {0x70000080u, "no buffering"},
      {0xD0000080u, "write-through"},
      {0xF0000080u, "no buffering, write-through"},
      {0x48000080u, "sequential hint"},
      {0xE8000080u, "everything, sequential"},
  };
  ScratchDir dir;
  const auto path = dir / "target.bin";
  testing::MakeFile(path, 4 * kBlock, 0x5A);
  // Page memory rather than a vector, because the unbuffered cases need an aligned buffer.
  auto* buffer = static_cast<unsigned char*>(os::AllocatePages(kBlock));
  ASSERT_NE(buffer, nullptr);
  std::vector<std::string> refused;
  for (const Case& c : kCases) {
    for (const uint32_t access : {os::kGenericRead, kReadWrite}) {
      SCOPED_TRACE(std::string(c.meaning) +
                   (access == kReadWrite ? ", read-write" : ", read"));
      os::File* file = Open(path, access, c.flags);
      // Only words with the no-buffering bit may be refused, and only with this error; any other
      // failure reaches the assertion below.
      if (file == nullptr && (c.flags & os::kFileFlagNoBuffering) != 0 &&
          os::LastError() == kDirectIoRefused) {
        // Counted per open, so a word refused for both accesses adds two entries.
        refused.push_back(c.meaning);
        continue;
      }
      ASSERT_NE(file, nullptr) << os::LastError();
      int64_t size = -1;
      EXPECT_TRUE(os::GetFileSize(file, &size));
      EXPECT_EQ(size, 4 * kBlock);
      uint32_t bytes = 0;
      // Clears the 0x5A left by the previous round, so the checks below can pass only on freshly
      // read bytes.
      std::memset(buffer, 0, kBlock);
      EXPECT_TRUE(TransferAndWait(file, false, buffer, kBlock, &bytes))
          << os::LastError();
      EXPECT_EQ(bytes, kBlock);
      EXPECT_EQ(buffer[0], 0x5A);
      EXPECT_EQ(buffer[kBlock - 1], 0x5A);
      if (access == kReadWrite) {
        // Writes back the 0x5A bytes just read, at 8192 to 12287 of a 16384-byte file, so later
        // cases find the same contents and size.
        EXPECT_TRUE(TransferAndWait(file, true, buffer, 2 * kBlock, &bytes))
            << os::LastError();
        EXPECT_EQ(bytes, kBlock);
      }
      os::CloseFile(file);
    }
  }
  os::FreePages(buffer);
  EXPECT_EQ(testing::ReadBytes(path).size(), 4 * kBlock) << "size changed";
  // Skipping comes last, so the remaining words are still tested in full and the buffer is freed.
  if (!refused.empty()) {
    GTEST_SKIP() << "this file system refuses direct I/O (" << refused.size()
                 << " opens skipped)";
  }
}

TEST(PlatformFileTest, OpeningNeverTruncates) {
  ScratchDir dir;
  const auto path = dir / "keep.bin";
  // The length is no multiple of the block (3 * 4096 + 57), so rounding would show as well as
  // truncation.
  testing::MakeFile(path, 12345, 0x11);
  os::File* file = Open(path, kReadWrite, 0xD0000080u);
  ASSERT_NE(file, nullptr) << os::LastError();
  os::CloseFile(file);
  const std::vector<uint8_t> bytes = testing::ReadBytes(path);
  ASSERT_EQ(bytes.size(), 12345u);
  EXPECT_EQ(bytes[12344], 0x11);
}

TEST(PlatformFileTest, SizeQueryReportsTheExactLength) {
  ScratchDir dir;
  // The last size exceeds 32 bits: a query that dropped the high half would report 1073741831
  // instead of 5368709127.
  const uint64_t kSizes[] = {0, 1, 4096, 12345, (uint64_t{5} << 30) + 7};
  for (const uint64_t size : kSizes) {
    SCOPED_TRACE(size);
    const auto path = dir / ("size-" + std::to_string(size));
    testing::MakeFile(path, 0);
    std::filesystem::resize_file(path, size);  // Sparse where it is large.
    os::File* file = Open(path, os::kGenericRead, 0x50000080u);
    ASSERT_NE(file, nullptr) << os::LastError();
    // Starts at -1 so that a query that stores nothing cannot pass for the empty file.
    int64_t reported = -1;
    EXPECT_TRUE(os::GetFileSize(file, &reported)) << os::LastError();
    EXPECT_EQ(reported, static_cast<int64_t>(size));
    os::CloseFile(file);
  }
}

TEST(PlatformFileTest, TheSameFileCanBeOpenedTwice) {
  ScratchDir dir;
  const auto path = dir / "shared.bin";
  testing::MakeFile(path, kBlock);
  os::File* first = Open(path, kReadWrite, 0x50000080u);
  // The first handle is still open here, which is what puts the sharing mode to the test.
  os::File* second = Open(path, kReadWrite, 0x50000080u);
  EXPECT_NE(first, nullptr) << os::LastError();
  EXPECT_NE(second, nullptr) << os::LastError();
  os::CloseFile(second);
  os::CloseFile(first);
}

}  // namespace
}  // namespace kni
