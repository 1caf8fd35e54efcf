// The host's view of targets: inspection and refusals, the scratch file,
// path conversion and the mount lookup.
#include "target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/files.h"

namespace kni::cli {
namespace {

TEST(InspectTargetTest, RegularFileHasItsSizeAndFileSystem) {
  const kni::testing::ScratchDir dir;
  const std::string path = (dir / "data.bin").string();
  kni::testing::WriteBytes(path, std::vector<uint8_t>(12345, 7));
  std::string error;
  const std::optional<TargetInfo> target =
      InspectTarget(path, IoMode::kWrite, false, &error);
  ASSERT_TRUE(target.has_value()) << error;
  EXPECT_EQ(target->kind, TargetKind::kRegularFile);
  EXPECT_EQ(target->size, 12345u);
  EXPECT_EQ(target->path, path);
  EXPECT_NE(target->filesystem.type, "");
  EXPECT_NE(target->filesystem.type, "unknown");
}

TEST(InspectTargetTest, RefusalsNameTheReason) {
  const kni::testing::ScratchDir dir;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir / "missing").string();
  struct Case {
    std::string path;
    IoMode mode;
    bool force;
    const char* message;
  };
  const Case cases[] = {
      {missing, IoMode::kWrite, false, "never creates a file"},
      {missing, IoMode::kWrite, true, "never creates a file"},
      {missing, IoMode::kRead, false, "No such file or directory (OS error 2)"},
      {fifo, IoMode::kWrite, false, "it is a FIFO, neither a regular file"},
      {fifo, IoMode::kRead, false, "--force"},
      {dir.path().string(), IoMode::kRead, false, "it is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.mode == IoMode::kWrite ? " write" : " read"));
    std::string error;
    EXPECT_FALSE(InspectTarget(c.path, c.mode, c.force, &error).has_value());
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  EXPECT_FALSE(std::filesystem::exists(missing));

  std::string error;
  const std::optional<TargetInfo> forced =
      InspectTarget(fifo, IoMode::kWrite, true, &error);
  ASSERT_TRUE(forced.has_value()) << error;
  EXPECT_EQ(forced->kind, TargetKind::kOther);
}

TEST(ScratchFileTest, IsFilledWithDistinctBlocksAndRemovedWithTheObject) {
  const kni::testing::ScratchDir dir;
  std::string error;
  std::string path;
  {
    std::unique_ptr<ScratchFile> scratch =
        ScratchFile::Create(dir.path().string(), 8 * kMiB, &error);
    ASSERT_NE(scratch, nullptr) << error;
    path = scratch->path();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path());
    EXPECT_EQ(std::filesystem::file_size(path), 8 * kMiB);
    uint64_t last_progress = 0;
    ASSERT_EQ(
        scratch->Fill([] { return false; },
                      [&](uint64_t done) { last_progress = done; }, &error),
        ScratchFile::FillOutcome::kDone)
        << error;
    EXPECT_EQ(last_progress, 8 * kMiB);

    std::ifstream stream(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(stream)),
                            std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 8 * kMiB);
    // Blocks differ from each other, and the bytes are spread out: no value
    // is much more frequent than 1 in 256.
    EXPECT_NE(bytes.compare(0, 4096, bytes, 4096, 4096), 0);
    EXPECT_NE(bytes.compare(0, 4096, bytes, 4 * kMiB, 4096), 0);
    std::vector<uint64_t> counts(256);
    for (const char c : bytes) ++counts[static_cast<unsigned char>(c)];
    for (const uint64_t count : counts) {
      EXPECT_NEAR(static_cast<double>(count), 8.0 * kMiB / 256,
                  8.0 * kMiB / 256 * 0.05);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ScratchFileTest, FillStopsWhenAsked) {
  const kni::testing::ScratchDir dir;
  std::string error;
  std::unique_ptr<ScratchFile> scratch =
      ScratchFile::Create(dir.path().string(), 64 * kMiB, &error);
  ASSERT_NE(scratch, nullptr) << error;
  int chunks = 0;
  EXPECT_EQ(scratch->Fill([&] { return chunks >= 2; },
                          [&](uint64_t) { ++chunks; }, &error),
            ScratchFile::FillOutcome::kCancelled);
  EXPECT_EQ(chunks, 2);
}

TEST(ScratchFileTest, MissingDirectoryFails) {
  std::string error;
  EXPECT_EQ(ScratchFile::Create("/nonexistent/korvane", kMiB, &error), nullptr);
  EXPECT_NE(error.find("cannot create a scratch file in /nonexistent/korvane"),
            std::string::npos)
      << error;
}

TEST(Utf8ToUtf16Test, DecodesValidTextAndRejectsTheRest) {
  EXPECT_EQ(Utf8ToUtf16("/tmp/a.bin"), std::u16string(u"/tmp/a.bin"));
  EXPECT_EQ(Utf8ToUtf16("/d\xC3\xA9j\xC3\xA0"),
            std::u16string(u"/d\u00e9j\u00e0"));
  EXPECT_EQ(Utf8ToUtf16("\xE2\x82\xAC"), std::u16string(u"\u20ac"));
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), std::u16string(u"\U0001F600"));
  EXPECT_EQ(Utf8ToUtf16(""), std::u16string());
  for (const char* bad : {"\xFF", "\xC3", "\xC0\xAF", "\xE0\x80\xAF",
                          "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
    EXPECT_FALSE(Utf8ToUtf16(bad).has_value());
  }
}

TEST(FindMountTest, LongestMountPointThatHoldsThePath) {
  const char* mountinfo =
      "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "30 22 0:26 / /dev/shm rw - tmpfs tmpfs rw\n"
      "40 22 259:2 / /data rw,noatime - xfs /dev/nvme0n1p1 rw\n"
      "41 22 259:3 / /data2 rw - btrfs /dev/nvme1n1 rw\n"
      "42 22 0:50 / /mnt/with\\040space rw master:3 - nfs4 host:/export rw\n";
  struct Case {
    const char* path;
    const char* type;
    const char* device;
  };
  const Case cases[] = {
      {"/home/me/file", "ext4", "/dev/vda"},
      {"/data/file", "xfs", "/dev/nvme0n1p1"},
      {"/data", "xfs", "/dev/nvme0n1p1"},
      {"/data2/x", "btrfs", "/dev/nvme1n1"},
      {"/datax/x", "ext4", "/dev/vda"},
      {"/dev/shm/f", "tmpfs", "tmpfs"},
      {"/mnt/with space/f", "nfs4", "host:/export"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FileSystemInfo info = FindMount(mountinfo, c.path);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.device, c.device);
  }
  EXPECT_EQ(FindMount("", "/x").type, "unknown");
}

TEST(DescribeMachineTest, NamesHostKernelAndProcessors) {
  const MachineInfo machine = DescribeMachine();
  EXPECT_FALSE(machine.host.empty());
  EXPECT_EQ(machine.kernel.rfind("Linux ", 0), 0u);
  EXPECT_GT(machine.cpus, 0u);
}

}  // namespace
}  // namespace kni::cli
