// How the Linux backend opens files: the open flags a flag word becomes, the
// UTF-16 to UTF-8 path conversion and its limits, and the files that are not
// regular files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/os.h"
#include "support/files.h"
#include "support/linux_fifo.h"
#include "support/linux_proc.h"

namespace kni {
namespace {

using namespace std::chrono_literals;
using testing::NativePath;
using testing::ScratchDir;
using testing::ToNativePath;

constexpr uint32_t kRead = os::kGenericRead;
constexpr uint32_t kReadWrite = os::kGenericRead | os::kGenericWrite;
constexpr uint32_t kShare = os::kFileShareRead | os::kFileShareWrite;

os::File* Open(const NativePath& path, uint32_t access = kRead,
               uint32_t flags = 0x50000080u,
               uint32_t disposition = os::kOpenExisting) {
  return os::OpenFile(path.c_str(), access, kShare, disposition, flags);
}

NativePath FromAscii(const std::string& text) {
  return NativePath(text.begin(), text.end());
}

TEST(PlatformLinuxOpenTest, FlagWordBecomesOpenFlags) {
  struct Case {
    uint32_t flags;
    uint32_t access;
    int access_mode;
    bool direct;
    bool dsync;
  };
  const Case kCases[] = {
      {0x50000080u, kRead, O_RDONLY, false, false},
      {0x50000080u, kReadWrite, O_RDWR, false, false},
      {0x70000080u, kRead, O_RDONLY, true, false},
      {0xD0000080u, kReadWrite, O_RDWR, false, true},
      {0xF0000080u, kReadWrite, O_RDWR, true, true},
      {0x48000080u, kRead, O_RDONLY, false, false},
      {0xE8000080u, kReadWrite, O_RDWR, true, true},
  };
  ScratchDir dir;
  const auto path = dir / "flags.bin";
  testing::MakeFile(path, 8192);
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << std::hex << c.flags << " access " << c.access);
    os::File* file = Open(ToNativePath(path), c.access, c.flags);
    if (file == nullptr && c.direct && os::LastError() == EINVAL) {
      GTEST_SKIP() << "the file system under " << dir.path()
                   << " refuses O_DIRECT";
    }
    ASSERT_NE(file, nullptr) << os::LastError();
    const int fd = testing::FindDescriptor(path);
    ASSERT_GE(fd, 0);
    const int status = fcntl(fd, F_GETFL);
    EXPECT_EQ(status & O_ACCMODE, c.access_mode);
    EXPECT_EQ((status & O_DIRECT) != 0, c.direct);
    EXPECT_EQ((status & O_DSYNC) != 0, c.dsync);
    EXPECT_EQ(status & O_NONBLOCK, 0) << "reads would fail with EAGAIN";
    EXPECT_EQ(status & O_APPEND, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    os::CloseFile(file);
  }
}

// Only OPEN_EXISTING is accepted; the other dispositions would create or
// truncate, so they fail without touching anything.
TEST(PlatformLinuxOpenTest, OtherDispositionsAreRefused) {
  ScratchDir dir;
  const auto existing = dir / "existing.bin";
  testing::MakeFile(existing, 1000);
  const auto missing = dir / "missing.bin";
  for (const uint32_t disposition : {1u, 2u, 4u, 5u, 0u, 99u}) {
    SCOPED_TRACE(disposition);
    for (const auto& path : {existing, missing}) {
      EXPECT_EQ(Open(ToNativePath(path), kReadWrite, 0x50000080u, disposition),
                nullptr);
      EXPECT_EQ(os::LastError(), static_cast<uint32_t>(EINVAL));
    }
    EXPECT_EQ(std::filesystem::file_size(existing), 1000u);
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

TEST(PlatformLinuxOpenTest, PathsThatCannotNameAFile) {
  ScratchDir dir;
  const NativePath base = ToNativePath(dir.path());
  struct Case {
    const char* name;
    NativePath path;
    uint32_t error;
  };
  const Case kCases[] = {
      {"lone high surrogate at the end", base + u"/a\xD800", EILSEQ},
      {"high surrogate before a plain unit", base + u"/\xD800x", EILSEQ},
      {"two high surrogates", base + u"/\xD83D\xD83D\xDE00", EILSEQ},
      {"lone low surrogate", base + u"/\xDC00", EILSEQ},
      {"reversed pair", base + u"/\xDE00\xD83D", EILSEQ},
      {"empty", NativePath(), ENOENT},
      {"missing", base + u"/nothing-here", ENOENT},
      {"a directory", base, EISDIR},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Open(c.path), nullptr);
    EXPECT_EQ(os::LastError(), c.error);
  }
  EXPECT_EQ(os::OpenFile(nullptr, kRead, kShare, os::kOpenExisting, 0),
            nullptr);
  EXPECT_EQ(os::LastError(), static_cast<uint32_t>(EINVAL));
}

// Names with two-, three- and four-byte UTF-8 forms (the last a surrogate
// pair in UTF-16) reach the file system as the right bytes.
TEST(PlatformLinuxOpenTest, NonAsciiNamesAreConverted) {
  ScratchDir dir;
  struct Case {
    const char16_t* utf16;
    const char* utf8;
  };
  const Case kCases[] = {
      {u"caf\u00E9", "caf\xC3\xA9"},
      {u"\u4E2D\u6587", "\xE4\xB8\xAD\xE6\x96\x87"},
      {u"smile-\U0001F600", "smile-\xF0\x9F\x98\x80"},
      {u"\uFFFD\u07FF\u0800", "\xEF\xBF\xBD\xDF\xBF\xE0\xA0\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.utf8);
    testing::MakeFile(dir.path().string() + "/" + c.utf8, 77);
    os::File* file = Open(ToNativePath(dir.path()) + u"/" + c.utf16);
    ASSERT_NE(file, nullptr) << os::LastError();
    int64_t size = 0;
    EXPECT_TRUE(os::GetFileSize(file, &size));
    EXPECT_EQ(size, 77);
    os::CloseFile(file);
  }
}

// An absolute path of exactly `total` UTF-8 bytes naming dir/name: the gap is
// filled with "./" components (and one extra '/' when the count is odd).
std::string PathOfLength(const std::string& dir, const std::string& name,
                         size_t total) {
  std::string path = dir + "/";
  const size_t fill = total - path.size() - name.size();
  if (fill % 2 != 0) path += "/";
  for (size_t i = 0; i < fill / 2; ++i) path += "./";
  return path + name;
}

// The converted path must fit PATH_MAX bytes with its NUL; the limit is
// counted in UTF-8 bytes, not in UTF-16 units.
TEST(PlatformLinuxOpenTest, PathLengthLimitIsExactInUtf8Bytes) {
  ScratchDir dir;
  const std::string base = dir.path().string();
  testing::MakeFile(dir / "f", 1);
  testing::MakeFile(dir.path().string() + "/\xC3\xA9", 1);
  struct Case {
    const char* name;
    size_t bytes;
    const char* file_utf8;
    const char16_t* file_utf16;
    uint32_t error;  // 0: opens.
  };
  const Case kCases[] = {
      {"ASCII, PATH_MAX - 1 bytes", PATH_MAX - 1, "f", u"f", 0},
      {"two-byte tail, PATH_MAX - 1 bytes", PATH_MAX - 1, "\xC3\xA9", u"\u00E9",
       0},
      {"ASCII, PATH_MAX bytes", PATH_MAX, "f", u"f", ENAMETOOLONG},
      {"two-byte tail, PATH_MAX bytes", PATH_MAX, "\xC3\xA9", u"\u00E9",
       ENAMETOOLONG},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string utf8 = PathOfLength(base, c.file_utf8, c.bytes);
    ASSERT_EQ(utf8.size(), c.bytes);
    const std::string ascii_part =
        utf8.substr(0, utf8.size() - std::string(c.file_utf8).size());
    os::File* file = Open(FromAscii(ascii_part) + c.file_utf16);
    if (c.error == 0) {
      EXPECT_NE(file, nullptr) << os::LastError();
      os::CloseFile(file);
    } else {
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(os::LastError(), c.error);
    }
  }
  // Few UTF-16 units, too many UTF-8 bytes.
  NativePath wide = ToNativePath(dir.path()) + u"/";
  wide.append(1400, u'\u4E2D');
  EXPECT_EQ(Open(wide), nullptr);
  EXPECT_EQ(os::LastError(), static_cast<uint32_t>(ENAMETOOLONG));
  // Far too long: rejected without reading the whole string.
  NativePath huge(1 << 20, u'a');
  huge[0] = u'/';
  EXPECT_EQ(Open(huge), nullptr);
  EXPECT_EQ(os::LastError(), static_cast<uint32_t>(ENAMETOOLONG));
}

// Opening a FIFO nobody writes to does not block (a plain open for reading
// would wait for a writer).
// Reads a block at offset 0 through a port, or without one, and returns the
// bytes moved (UINT32_MAX when the read failed).
uint32_t ReadFirstBlock(os::File* file, bool through_port, void* buffer) {
  os::Port* port = through_port ? os::CreatePort(file) : nullptr;
  if (through_port && port == nullptr) return UINT32_MAX;
  os::Overlapped overlapped = {};
  uint32_t bytes = UINT32_MAX;
  if (os::ReadFile(file, buffer, 4096, &overlapped) ||
      os::LastError() == os::kErrorIoPending) {
    os::CompletionEntry entry = {};
    uint32_t removed = 0;
    if ((port == nullptr ||
         os::DequeueCompletions(port, &entry, 1, &removed, 5000)) &&
        !os::GetOverlappedResult(file, &overlapped, &bytes, !through_port)) {
      bytes = UINT32_MAX;
    }
  }
  os::ClosePort(port);
  return bytes;
}

// Reading a file does not update its access time, even where the mount's
// relatime rule says that one is due (the access time is a day old).
TEST(PlatformLinuxOpenTest, ReadsLeaveTheAccessTimeAlone) {
  ScratchDir dir;
  const auto path = dir / "atime.bin";
  testing::MakeFile(path, 8192);
  void* buffer = os::AllocatePages(4096);
  ASSERT_NE(buffer, nullptr);
  for (const uint32_t flags : {0x50000080u, 0x70000080u}) {  // Direct too.
    for (const bool through_port : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << std::hex << flags << (through_port ? " port" : ""));
      struct stat before;
      ASSERT_EQ(stat(path.c_str(), &before), 0);
      const timespec times[2] = {{before.st_atim.tv_sec - 2 * 86400, 0},
                                 {0, UTIME_OMIT}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      os::File* file = Open(ToNativePath(path), kRead, flags);
      if (file == nullptr && flags == 0x70000080u &&
          os::LastError() == EINVAL) {
        continue;  // No O_DIRECT on this file system.
      }
      ASSERT_NE(file, nullptr) << os::LastError();
      EXPECT_EQ(ReadFirstBlock(file, through_port, buffer), 4096u);
      os::CloseFile(file);
      struct stat after;
      ASSERT_EQ(stat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_atim.tv_sec, times[0].tv_sec);
    }
  }
  os::FreePages(buffer);
}

// Only a file's owner may open it without access-time updates; a caller who
// does not own the file (here a child process that has given up root) still
// opens and reads it.
TEST(PlatformLinuxOpenTest, AFileOfAnotherOwnerStillOpens) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to read a file as a user who does not own it";
  }
  char dir_name[] = "/tmp/kni-owner-XXXXXX";
  ASSERT_NE(mkdtemp(dir_name), nullptr);
  ASSERT_EQ(chmod(dir_name, 0755), 0);
  const std::string path = std::string(dir_name) + "/root-owned.bin";
  testing::MakeFile(path, 8192);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  void* buffer = os::AllocatePages(4096);
  ASSERT_NE(buffer, nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Nothing but the open and one port-less read (which starts no thread)
    // runs here; the exit code tells.
    constexpr uid_t kNobody = 65534;
    if (setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(2);
    }
    os::File* file = Open(ToNativePath(path));
    if (file == nullptr) _exit(3);
    const uint32_t bytes = ReadFirstBlock(file, /*through_port=*/false, buffer);
    os::CloseFile(file);
    _exit(bytes == 4096 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: could not give up root, 3: open failed, 4: read failed";
  os::FreePages(buffer);
  std::filesystem::remove_all(dir_name);
}

TEST(PlatformLinuxOpenTest, FifoWithoutWriterOpensAtOnce) {
  ScratchDir dir;
  const auto path = dir / "lonely-fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto opened =
      std::async(std::launch::async, [&] { return Open(ToNativePath(path)); });
  if (opened.wait_for(5s) != std::future_status::ready) {
    // Unblock the open so that the test fails instead of hanging.
    const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    os::CloseFile(opened.get());
    close(writer);
    FAIL() << "opening a FIFO without a writer blocked";
  }
  os::File* file = opened.get();
  ASSERT_NE(file, nullptr) << os::LastError();
  int64_t size = -1;
  EXPECT_TRUE(os::GetFileSize(file, &size));
  EXPECT_EQ(size, 0);
  os::CloseFile(file);
}

TEST(PlatformLinuxOpenTest, BlockDeviceSizeComesFromTheDevice) {
  for (const char* name : {"vda", "sda", "nvme0n1", "xvda", "loop0"}) {
    const std::string device = std::string("/dev/") + name;
    std::ifstream sectors(std::string("/sys/block/") + name + "/size");
    uint64_t count = 0;
    if (!(sectors >> count) || count == 0) continue;
    os::File* file = Open(FromAscii(device));
    if (file == nullptr) continue;  // Not ours to read.
    int64_t size = -1;
    EXPECT_TRUE(os::GetFileSize(file, &size)) << os::LastError();
    EXPECT_EQ(size, static_cast<int64_t>(count * 512)) << device;
    os::CloseFile(file);
    return;
  }
  GTEST_SKIP() << "no readable block device";
}

}  // namespace
}  // namespace kni
