// The host's operating-system needs on Linux: descriptors reached through
// /proc/self/fd, O_TMPFILE, SEEK_HOLE and the block layer's sysfs tree.
#include "platform/host_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "system_info.h"

namespace kni::cli::os {
namespace {

// Owns a descriptor; the library reaches the file through the descriptor's
// /proc/self/fd entry, which opens the file itself even once it has no name.
class DescriptorAlias : public FileAlias {
 public:
  // Takes ownership of an open descriptor. The path names an entry in this process's own
  // descriptor table, so it leads to the file only while this object lives.
  explicit DescriptorAlias(int fd) : fd_(fd) {
    open_path_ = fmt::format("/proc/self/fd/{}", fd);
  }
  ~DescriptorAlias() override { ::close(fd_); }
  intptr_t handle() const override { return fd_; }

 private:
  int fd_;
};

// Reads to the end of the stream, because /proc and sysfs files do not report a dependable size. A
// file that cannot be opened yields an empty string, which the callers treat as nothing found.
std::string ReadText(const std::string& path) {
  std::ifstream stream(path);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

std::string DeviceNumber(dev_t device) {
  return fmt::format("{}:{}", major(device), minor(device));
}

// The device numbers ("8:17") and names of the partitions of a whole disk,
// from its sysfs directory.
std::vector<std::pair<std::string, std::string>> Partitions(
    const std::string& number) {
  std::vector<std::pair<std::string, std::string>> partitions;
  std::error_code error;
  const std::filesystem::path disk = std::filesystem::canonical(
      std::filesystem::path("/sys/dev/block") / number, error);
  if (error) return partitions;
  for (const auto& entry : std::filesystem::directory_iterator(disk, error)) {
    // Only a partition's directory holds an entry named "partition"; this keeps out the disk's
    // other subdirectories, such as queue and holders.
    if (!std::filesystem::exists(entry.path() / "partition")) continue;
    std::string dev = ReadText((entry.path() / "dev").string());
    // The sysfs text ends in a line break; left in place, it would keep the number from ever
    // equalling a mountinfo field.
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) {
      dev.pop_back();
    }
    partitions.emplace_back(dev, entry.path().filename().string());
  }
  return partitions;
}

// Any entry in the holders directory means another block device is built on this one. A directory
// that cannot be read counts as no holders.
bool HasHolders(const std::string& number) {
  std::error_code error;
  std::filesystem::directory_iterator holders(
      std::filesystem::path("/sys/dev/block") / number / "holders", error);
  return !error && holders != std::filesystem::directory_iterator();
}

bool IsSwap(dev_t device) {
  std::istringstream swaps(ReadText("/proc/swaps"));
  std::string line;
  std::getline(swaps, line);  // the column names
  while (std::getline(swaps, line)) {
    const std::string name = line.substr(0, line.find_first_of(" \t"));
    struct stat status;
    // Compares device numbers, not names, so a swap area listed under another name of the same
    // device still matches. Swap files fail the block-device test.
    if (::stat(name.c_str(), &status) == 0 && S_ISBLK(status.st_mode) &&
        status.st_rdev == device) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Prefers O_TMPFILE, with which the file never has a name to clean up, and falls back to a named
// file that is unlinked at once.
std::unique_ptr<FileAlias> CreateAnonymousFile(const std::string& dir,
                                               int* os_error) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return std::make_unique<DescriptorAlias>(fd);
  const int refusal = errno;
  // These three codes are taken to mean that O_TMPFILE itself is unsupported. Others, such as
  // EACCES or ENOSPC, are reported without trying the fallback.
  if (refusal != EOPNOTSUPP && refusal != EISDIR && refusal != EINVAL) {
    *os_error = refusal;
    return nullptr;
  }
  return CreateUnlinkedFile(dir, os_error);
}

std::unique_ptr<FileAlias> CreateUnlinkedFile(const std::string& dir,
                                              int* os_error) {
  std::random_device random;
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path =
        fmt::format("{}/.korvane-scratch-{}-{:08x}", dir, ::getpid(), random());
    // O_EXCL makes a name collision fail with EEXIST instead of opening someone else's file; only
    // that error earns another random name.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) break;
    ::unlink(path.c_str());
    // The name is already gone, but the open descriptor keeps the file's data until the alias
    // closes it.
    return std::make_unique<DescriptorAlias>(fd);
  }
  *os_error = fd < 0 ? errno : EEXIST;
  return nullptr;
}

std::unique_ptr<FileAlias> AliasPath(const std::string& path, int* os_error) {
  // O_PATH needs no read or write permission on the file itself and does not open a device; the
  // real open happens later through the /proc path.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    *os_error = errno;
    return nullptr;
  }
  return std::make_unique<DescriptorAlias>(fd);
}

// Returns 0 or an error number directly, since posix_fallocate does not report through errno.
int ReserveSpace(intptr_t handle, uint64_t size) {
  return ::posix_fallocate(static_cast<int>(handle), 0,
                           static_cast<off_t>(size));
}

bool HasHoles(const std::string& path, uint64_t start, uint64_t size) {
  if (size == 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t hole = ::lseek(fd, static_cast<off_t>(start), SEEK_HOLE);
  ::close(fd);
  // The end of a file counts as a hole, so the comparison is strict: a full 4096-byte file checked
  // from 0 gives 4096, which is not below 4096, hence no holes.
  return hole >= 0 && static_cast<uint64_t>(hole) < start + size;
}

// Finds out why a direct open failed by repeating it. Returns 0 when only O_DIRECT is refused,
// EINVAL when the direct open works here, and otherwise the error that stands in the way.
int DirectOpenRefusalCause(const std::string& path, IoMode mode) {
  const int access = mode == IoMode::kWrite ? O_RDWR : O_RDONLY;
  // O_NONBLOCK keeps the probe from hanging on a FIFO without a peer, and O_NOCTTY from acquiring
  // a controlling terminal.
  const int flags = access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags | O_DIRECT);
  if (fd >= 0) {
    ::close(fd);
    return EINVAL;  // direct I/O is fine here; the refusal came elsewhere
  }
  if (errno != EINVAL) return errno;
  // EINVAL may be about O_DIRECT alone, so the same open without it tells the two cases apart.
  fd = ::open(path.c_str(), flags);
  if (fd < 0) return errno;
  struct stat status;
  const bool directory = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
  ::close(fd);
  return directory ? EISDIR : 0;
}

// Reports the first reason found, looking at the device itself before its partitions. An empty
// in_use means none was found, which is also the answer for a path that is not a block device.
DeviceUse InspectDeviceUse(const std::string& path) {
  DeviceUse use;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) {
    return use;
  }
  const std::string number = DeviceNumber(status.st_rdev);
  const std::string mountinfo = ReadText("/proc/self/mountinfo");
  const auto partitions = Partitions(number);
  use.has_partitions = !partitions.empty();
  if (const std::string where = FindMountOfDevice(mountinfo, number);
      !where.empty()) {
    use.in_use = fmt::format("{} is mounted on {}", path, where);
  } else if (IsSwap(status.st_rdev)) {
    use.in_use = fmt::format("{} is a swap area in use", path);
  } else if (HasHolders(number)) {
    use.in_use = fmt::format(
        "{} is held by another device (LVM, RAID or "
        "device mapper)",
        path);
  }
  // A disk can be free as a whole while one of its partitions is busy, and writing to the disk
  // would overwrite that partition too.
  for (const auto& [partition, name] : partitions) {
    if (!use.in_use.empty()) break;
    if (const std::string where = FindMountOfDevice(mountinfo, partition);
        !where.empty()) {
      use.in_use =
          fmt::format("its partition {} is mounted on {}", name, where);
    } else if (HasHolders(partition)) {
      use.in_use =
          fmt::format("its partition {} is held by another device", name);
    }
  }
  return use;
}

}  // namespace kni::cli::os
