// The host's view of targets: inspection and refusals, the scratch file,
// path conversion and the mount lookup.
#include "target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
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
  HostFailure failure;
  const std::optional<TargetInfo> target =
      InspectTarget(path, IoMode::kWrite, false, &failure);
  ASSERT_TRUE(target.has_value()) << failure.message;
  EXPECT_EQ(target->kind, TargetKind::kRegularFile);
  EXPECT_EQ(target->size, 12345u);
  EXPECT_EQ(target->path, path);
  // A path that is valid UTF-8 is opened under its own name; the next test covers the alias used
  // for other names.
  EXPECT_EQ(target->open_path(), path);
  EXPECT_FALSE(target->has_holes);
  EXPECT_NE(target->filesystem.type, "");
  EXPECT_NE(target->filesystem.type, "unknown");
}

TEST(InspectTargetTest, HolesAndNamesThatAreNotUtf8) {
  const kni::testing::ScratchDir dir;
  struct Case {
    std::string name;
    bool sparse;
    IoMode mode;
    bool holes;
    bool utf8;
  };
  // The two sparse files are made alike and differ only in the mode: holes are reported for a read
  // and not for a write.
  const Case cases[] = {
      {"written.bin", false, IoMode::kRead, false, true},
      {"sparse.bin", true, IoMode::kRead, true, true},
      {"sparse-for-writing.bin", true, IoMode::kWrite, false, true},
      {"bad-\xFF-name.bin", false, IoMode::kRead, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path().string() + "/" + c.name);
    if (c.sparse) {
      // The comma expression first creates the empty file, because resize_file works only on one
      // that exists. Growing it to 4 MiB without writing data is what leaves the hole.
      std::filesystem::resize_file((kni::testing::WriteBytes(path, {}), path),
                                   4 * kMiB);
    } else {
      kni::testing::WriteBytes(path, std::vector<uint8_t>(64 * kKiB, 1));
    }
    HostFailure failure;
    const std::optional<TargetInfo> target =
        InspectTarget(path, c.mode, false, &failure);
    ASSERT_TRUE(target.has_value()) << failure.message;
    EXPECT_EQ(target->has_holes, c.holes);
    EXPECT_EQ(target->path_is_utf8, c.utf8);
    EXPECT_EQ(target->path, path);
    // A name the library cannot take reaches it through an alias that
    // opens the same file.
    EXPECT_EQ(target->open_path() != path, !c.utf8);
    EXPECT_TRUE(Utf8ToUtf16(target->open_path()).has_value());
    // Following the alias to a size shows that it leads to the file itself, not merely that it is
    // a well-formed name.
    EXPECT_EQ(std::filesystem::file_size(target->open_path()),
              std::filesystem::file_size(path));
  }
}

TEST(InspectTargetTest, RefusalsNameTheReason) {
  const kni::testing::ScratchDir dir;
  const std::string fifo = (dir / "fifo").string();
  // Nobody opens the other end of this FIFO, so an inspection that opened it in blocking mode
  // would hang here instead of returning a refusal.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir / "missing").string();
  struct Case {
    std::string path;
    IoMode mode;
    bool force;
    const char* message;
  };
  // The same missing path gets a different message by mode and force: force does not make a
  // missing file acceptable, and only the write without it is pointed to --create.
  const Case cases[] = {
      {missing, IoMode::kWrite, false, "(--create SIZE makes one)"},
      {missing, IoMode::kWrite, true, "never creates a file"},
      {missing, IoMode::kRead, false, "No such file or directory (OS error 2)"},
      {fifo, IoMode::kWrite, false, "it is a FIFO, neither a regular file"},
      {fifo, IoMode::kRead, false, "--force"},
      {dir.path().string(), IoMode::kRead, false, "it is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.mode == IoMode::kWrite ? " write" : " read"));
    HostFailure failure;
    EXPECT_FALSE(InspectTarget(c.path, c.mode, c.force, &failure).has_value());
    // Only a fragment has to match, so the wording around it, including the path, can change
    // without touching this table.
    EXPECT_NE(failure.message.find(c.message), std::string::npos)
        << failure.message;
  }
  // The cases above include two writes to this path, and neither may have created it on the way to
  // refusing.
  EXPECT_FALSE(std::filesystem::exists(missing));

  HostFailure failure;
  // The FIFO refused above is accepted once force is set, and is then classed as neither a file
  // nor a device.
  const std::optional<TargetInfo> forced =
      InspectTarget(fifo, IoMode::kWrite, true, &failure);
  ASSERT_TRUE(forced.has_value()) << failure.message;
  EXPECT_EQ(forced->kind, TargetKind::kOther);
}

// The bytes a fill wrote: blocks differ from each other, and the bytes are
// spread out, no value much more frequent than 1 in 256.
void ExpectIncompressible(const std::string& path, uint64_t size) {
  std::ifstream stream(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(stream)),
                          std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), size);
  // The first 4 KiB block is compared with the second and with the one at the middle of the file,
  // which catches a fill that repeats one block or one half. The size must be at least 8 KiB for
  // both comparisons to cover whole blocks.
  EXPECT_NE(bytes.compare(0, 4096, bytes, 4096, 4096), 0);
  EXPECT_NE(bytes.compare(0, 4096, bytes, size / 2, 4096), 0);
  std::vector<uint64_t> counts(256);
  // Plain char may be signed, and a byte of 0x80 or more would then become a negative value and
  // index outside the vector.
  for (const char c : bytes) ++counts[static_cast<unsigned char>(c)];
  for (const uint64_t count : counts) {
    // For 8 MiB each value is expected 32768 times, give or take 1638. Random bytes vary by about
    // 181 (one standard deviation), so the bound leaves ample room for chance.
    EXPECT_NEAR(static_cast<double>(count), size / 256.0, size / 256.0 * 0.05);
  }
}

TEST(ScratchFileTest, IsFilledAndNeverHasANameInItsDirectory) {
  const kni::testing::ScratchDir dir;
  HostFailure failure;
  // Declared outside the block so that the path can still be tried after the scratch file object
  // has been destroyed.
  std::string path;
  {
    std::unique_ptr<ScratchFile> scratch =
        ScratchFile::Create(dir.path().string(), 8 * kMiB, &failure);
    ASSERT_NE(scratch, nullptr) << failure.message;
    path = scratch->path();
    // The full size is there before Fill runs; filling replaces the contents and does not grow the
    // file.
    EXPECT_EQ(std::filesystem::file_size(path), 8 * kMiB);
    uint64_t last_progress = 0;
    ASSERT_EQ(
        scratch->Fill([] { return false; },
                      [&](uint64_t done) { last_progress = done; }, &failure),
        FillOutcome::kDone)
        << failure.message;
    // The last report has to be the full size, or a progress display would end short of 100
    // percent.
    EXPECT_EQ(last_progress, 8 * kMiB);
    ExpectIncompressible(path, 8 * kMiB);
    // Nothing to leave behind, whatever ends the program.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  // The path resolves only while the object lives; inside the block it worked although the
  // directory was empty.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ScratchFileTest, BothWaysToAFileWithoutANameWork) {
  const kni::testing::ScratchDir dir;
  // Both functions are called directly, so each is tested even on a machine where
  // ScratchFile::Create would need only one of them. They must keep the same signature for the
  // list to have a single type.
  for (const auto create :
       {&os::CreateAnonymousFile, &os::CreateUnlinkedFile}) {
    int code = 0;
    const std::unique_ptr<os::FileAlias> file =
        create(dir.path().string(), &code);
    ASSERT_NE(file, nullptr) << std::strerror(code);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // The library's way in opens the same file.
    kni::testing::WriteBytes(file->open_path(), std::vector<uint8_t>(4096, 9));
    struct stat status;
    // The write above went through open_path, and the size is read through the handle held since
    // creation. Seeing 4096 bytes there proves that both refer to one file.
    ASSERT_EQ(fstat(static_cast<int>(file->handle()), &status), 0);
    EXPECT_EQ(status.st_size, 4096);
  }
  int code = 0;
  // The error number comes back through the out parameter along with a null pointer.
  EXPECT_EQ(os::CreateUnlinkedFile("/nonexistent/korvane", &code), nullptr);
  EXPECT_EQ(code, ENOENT);
}

TEST(ScratchFileTest, FillStopsWhenAsked) {
  const kni::testing::ScratchDir dir;
  HostFailure failure;
  std::unique_ptr<ScratchFile> scratch =
      ScratchFile::Create(dir.path().string(), 64 * kMiB, &failure);
  ASSERT_NE(scratch, nullptr) << failure.message;
  int chunks = 0;
  // The stop callback reads the counter that the progress callback raises. It answers no at 0 and
  // 1 and yes at 2, so Fill must ask again after each chunk and before writing the next. The file
  // has to be larger than two chunks, or the fill would finish before it is stopped.
  EXPECT_EQ(scratch->Fill([&] { return chunks >= 2; },
                          [&](uint64_t) { ++chunks; }, &failure),
            FillOutcome::kCancelled);
  EXPECT_EQ(chunks, 2);
}

TEST(ScratchFileTest, MissingDirectoryFails) {
  HostFailure failure;
  EXPECT_EQ(ScratchFile::Create("/nonexistent/korvane", kMiB, &failure),
            nullptr);
  EXPECT_NE(failure.message.find(
                "cannot create a scratch file in /nonexistent/korvane"),
            std::string::npos)
      << failure.message;
  // The system's error number is kept beside the message, so a caller need not parse the text to
  // learn the cause.
  EXPECT_EQ(failure.os_error, ENOENT);
}

TEST(CreateFilledFileTest, MakesANewFileOnlyAndLeavesNothingWhenStopped) {
  const kni::testing::ScratchDir dir;
  const std::string made = (dir / "made.bin").string();
  HostFailure failure;
  ASSERT_EQ(
      CreateFilledFile(
          made, 4 * kMiB, [] { return false; }, [](uint64_t) {}, &failure),
      FillOutcome::kDone)
      << failure.message;
  ExpectIncompressible(made, 4 * kMiB);

  struct Case {
    std::string path;
    bool stop;
    FillOutcome outcome;
    const char* message;
  };
  // The first row depends on the file made above, so the successful creation has to come before
  // this table.
  const Case cases[] = {
      {made, false, FillOutcome::kFailed, "exists already"},
      {(dir / "stopped.bin").string(), true, FillOutcome::kCancelled, ""},
      {(dir / "no/such/dir.bin").string(), false, FillOutcome::kFailed,
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HostFailure failure;
    // The size asked for here is 8 MiB, unlike the 4 MiB of the existing file, so an overwrite
    // would show up in the size check after the loop.
    EXPECT_EQ(CreateFilledFile(
                  c.path, 8 * kMiB, [&] { return c.stop; }, [](uint64_t) {},
                  &failure),
              c.outcome);
    EXPECT_NE(failure.message.find(c.message), std::string::npos)
        << failure.message;
  }
  // The existing file is untouched, the stopped one gone.
  EXPECT_EQ(std::filesystem::file_size(made), 4 * kMiB);
  // Cancelling happens after the request to create the file, so CreateFilledFile has to clean up
  // after itself instead of leaving a partly filled one.
  EXPECT_FALSE(std::filesystem::exists(dir / "stopped.bin"));
}

TEST(ReplaceInvalidUtf8Test, KeepsValidTextAndReplacesEachBadByte) {
  EXPECT_EQ(ReplaceInvalidUtf8("/d\xC3\xA9j\xC3\xA0"), "/d\xC3\xA9j\xC3\xA0");
  // The literal is split because a hex escape takes as many hex digits as follow: written in one
  // piece, the b would become part of the escape.
  EXPECT_EQ(ReplaceInvalidUtf8("a\xFF"
                               "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A lead byte whose continuation is missing counts as one bad byte and becomes one U+FFFD, which
  // is EF BF BD in UTF-8.
  EXPECT_EQ(ReplaceInvalidUtf8("\xC3"), "\xEF\xBF\xBD");
  // C0 AF is an overlong form of the slash. It must not turn into a slash, and its two bytes are
  // replaced one by one.
  EXPECT_EQ(ReplaceInvalidUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8ToUtf16Test, DecodesValidTextAndRejectsTheRest) {
  EXPECT_EQ(Utf8ToUtf16("/tmp/a.bin"), std::u16string(u"/tmp/a.bin"));
  EXPECT_EQ(Utf8ToUtf16("/d\xC3\xA9j\xC3\xA0"),
            std::u16string(u"/d\u00e9j\u00e0"));
  EXPECT_EQ(Utf8ToUtf16("\xE2\x82\xAC"), std::u16string(u"\u20ac"));
  // This character lies above U+FFFF, so one four-byte sequence has to become a surrogate pair,
  // two UTF-16 units.
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), std::u16string(u"\U0001F600"));
  EXPECT_EQ(Utf8ToUtf16(""), std::u16string());
  // In order: a byte that UTF-8 never uses, a truncated sequence, overlong slashes of two and
  // three bytes, an encoded surrogate, a value above U+10FFFF, and a stray continuation byte after
  // valid text.
  for (const char* bad : {"\xFF", "\xC3", "\xC0\xAF", "\xE0\x80\xAF",
                          "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"}) {
    // The inputs are not valid UTF-8, so the trace prints them in escaped form.
    SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
    EXPECT_FALSE(Utf8ToUtf16(bad).has_value());
  }
}

TEST(FindMountTest, LongestMountPointThatHoldsThePath) {
  // The lines follow the format of /proc/self/mountinfo. The optional fields before the lone
  // hyphen vary in number (shared:1 on the first line, none on the second), so type and device
  // must be located from the hyphen. A space in a mount point is written as the octal escape \040.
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
  // A mount point matches only at a path component boundary: /data holds /data and /data/file, but
  // /data2/x has its own mount and /datax/x falls back to the root.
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

  // By device number, as the refusal of a write to a mounted device asks.
  EXPECT_EQ(FindMountOfDevice(mountinfo, "259:2"), "/data");
  EXPECT_EQ(FindMountOfDevice(mountinfo, "0:50"), "/mnt/with space");
  // The device number must match as a whole: 259:2 is a prefix of this one and ends in the next
  // one, and neither may find the mount at /data.
  EXPECT_EQ(FindMountOfDevice(mountinfo, "259:20"), "");
  EXPECT_EQ(FindMountOfDevice(mountinfo, "59:2"), "");
}

// stat follows symbolic links, so a link to a device node counts as one, and a path that cannot be
// examined counts as no block device.
bool IsBlockDevice(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode);
}

// Only inspection: a refused write never reaches the library, and an
// accepted one is not run here.
TEST(InspectTargetTest, WritesToBlockDevicesNeedForceAndNoMount) {
  const std::string root = DescribeFileSystem("/").device;
  if (!IsBlockDevice(root)) GTEST_SKIP() << "/ is not on a block device";
  HostFailure failure;
  // Force is given here and the write is still refused: it does not override a mounted file
  // system.
  EXPECT_FALSE(InspectTarget(root, IoMode::kWrite, true, &failure));
  EXPECT_NE(failure.message.find("is mounted on /"), std::string::npos)
      << failure.message;

  std::string idle;
  // The first candidate that exists and is not in use is taken. The node check comes first, so
  // InspectDeviceUse is called only for block devices.
  for (const char* candidate : {"/dev/loop7", "/dev/loop0", "/dev/ram0"}) {
    if (IsBlockDevice(candidate) &&
        os::InspectDeviceUse(candidate).in_use.empty()) {
      idle = candidate;
      break;
    }
  }
  if (idle.empty()) GTEST_SKIP() << "no idle block device to try";
  HostFailure unforced;
  // With nothing mounted on the device, the missing force is the only reason left to refuse.
  EXPECT_FALSE(InspectTarget(idle, IoMode::kWrite, false, &unforced));
  EXPECT_NE(unforced.message.find("without --force"), std::string::npos)
      << unforced.message;
}

TEST(DirectOpenRefusalCauseTest, NamesTheRealCause) {
  const kni::testing::ScratchDir dir;
  const std::string file = (dir / "f.bin").string();
  kni::testing::WriteBytes(file, std::vector<uint8_t>(4096, 1));
  // ext4 (the build tree) takes direct I/O, so an EINVAL there is no
  // refusal; a directory is named as such.
  EXPECT_EQ(os::DirectOpenRefusalCause(file, IoMode::kRead), EINVAL);
  EXPECT_EQ(os::DirectOpenRefusalCause(dir.path().string(), IoMode::kRead),
            EISDIR);
  EXPECT_EQ(
      os::DirectOpenRefusalCause((dir / "missing").string(), IoMode::kRead),
      ENOENT);
}

TEST(DescribeMachineTest, NamesHostKernelAndProcessors) {
  const MachineInfo machine = DescribeMachine();
  EXPECT_FALSE(machine.host.empty());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(machine.kernel.rfind("Linux ", 0), 0u);
  EXPECT_GT(machine.cpus, 0u);
}

}  // namespace
}  // namespace kni::cli
