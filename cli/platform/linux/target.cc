/*
 * Checks a run's target before it is used, and creates files filled with random data. Inspection
 * first sorts the path by file type, then collects size and alignment and refuses risky writes.
 * Creation reserves the space, fills it chunk by chunk and removes the file if any step fails.
 * Failures are reported through HostFailure: the message is for the user, and os_error is set only
 * when a system call was the cause.
 */
#include "target.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "options.h"
#include "random_fill.h"

namespace kni::cli {
namespace {

std::string ErrnoText(int code) {
  return OsErrorText(static_cast<uint32_t>(code));
}

// Called once regular files and block devices have been ruled out, so the last line covers only
// what is left.
const char* FileTypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

// Returns nullopt with failure filled in when the target cannot or must not be used. For a write
// to a block device, the in-use check comes before force is looked at, so force cannot override
// it.
std::optional<TargetInfo> InspectTarget(const std::string& path, IoMode mode,
                                        bool force, HostFailure* failure) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    const int code = errno;
    failure->os_error = code;
    if (code == ENOENT && mode == IoMode::kWrite) {
      failure->message = MissingWriteTargetMessage(path);
    } else {
      failure->message =
          fmt::format("cannot use {}: {}", path, ErrnoText(code));
    }
    return std::nullopt;
  }
  TargetInfo info;
  info.path = path;
  info.filesystem = DescribeFileSystem(path);
  if (S_ISREG(status.st_mode)) {
    info.kind = TargetKind::kRegularFile;
    info.size = static_cast<uint64_t>(status.st_size);
    struct statx extended;
    // A successful call does not mean the field was filled in; the mask tells whether the kernel
    // reported the alignment.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_DIOALIGN, &extended) == 0 &&
        (extended.stx_mask & STATX_DIOALIGN) != 0) {
      info.direct_alignment = extended.stx_dio_offset_align;
    }
    // Holes are looked for only before a read, so a write target is not opened for it.
    info.has_holes = mode == IoMode::kRead && os::HasHoles(path, 0, info.size);
  } else if (S_ISBLK(status.st_mode)) {
    info.kind = TargetKind::kBlockDevice;
    if (mode == IoMode::kWrite) {
      // A mounted device is refused even with --force: the kernel's own
      // writes would race the run's and wreck the file system.
      const os::DeviceUse use = os::InspectDeviceUse(path);
      if (!use.in_use.empty()) {
        failure->message = fmt::format(
            "refusing to write to {}: {}; a write run would destroy it", path,
            use.in_use);
        return std::nullopt;
      }
      if (!force) {
        failure->message = RawDeviceWriteMessage(path, use.has_partitions);
        return std::nullopt;
      }
    }
    // For a block device st_size does not give the capacity, so the device is opened and asked for
    // it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failure->os_error = errno;
      failure->message =
          fmt::format("cannot open {}: {}", path, ErrnoText(errno));
      return std::nullopt;
    }
    uint64_t bytes = 0;
    int sector = 0;
    const bool sized = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0;
    // Saved now, because the next ioctl and the close may overwrite errno before it is reported.
    const int size_error = errno;
    if (::ioctl(fd, BLKSSZGET, &sector) == 0 && sector > 0) {
      info.direct_alignment = static_cast<uint32_t>(sector);
    }
    ::close(fd);
    if (!sized) {
      failure->os_error = size_error;
      failure->message =
          fmt::format("cannot size {}: {}", path, ErrnoText(size_error));
      return std::nullopt;
    }
    info.size = bytes;
  } else {
    // Without force, anything that is neither a regular file nor a block device is refused; with
    // it, the size is not determined here.
    if (!force) {
      failure->message =
          UnusualTargetMessage(path, FileTypeName(status.st_mode));
      return std::nullopt;
    }
    info.kind = TargetKind::kOther;
  }
  if (!Utf8ToUtf16(path)) {
    // The library takes UTF-16 names; any other bytes reach it through an
    // alias of the file.
    info.path_is_utf8 = false;
    int code = 0;
    info.alias = os::AliasPath(path, &code);
    if (!info.alias) {
      failure->os_error = code;
      failure->message =
          fmt::format("cannot open {}: {}", path, ErrnoText(code));
      return std::nullopt;
    }
  }
  return info;
}

// Writes size bytes from offset 0 and leaves the descriptor open, since it belongs to the caller.
// Cancellation is checked once per chunk, so a request takes effect after at most one chunk's
// writes.
FillOutcome FillWithRandomData(int fd, uint64_t size, const std::string& name,
                               const std::function<bool()>& should_stop,
                               const std::function<void(uint64_t)>& progress,
                               HostFailure* failure) {
  constexpr uint64_t kChunk = 4 * kMiB;
  std::vector<uint64_t> words(kChunk / sizeof(uint64_t));
  // The process id fills the upper 32 bits of the seed, above the 32-bit value from random_device.
  RandomFiller filler(std::random_device{}() ^
                      (static_cast<uint64_t>(::getpid()) << 32));
  const auto fail = [failure, &name](const char* what, int code) {
    failure->os_error = code;
    failure->message =
        fmt::format("cannot {} {}: {}", what, name, ErrnoText(code));
    return FillOutcome::kFailed;
  };
  uint64_t done = 0;
  while (done < size) {
    if (should_stop()) return FillOutcome::kCancelled;
    filler.Fill(&words);
    // The last chunk may be short: 10 MiB is written as 4, 4 and 2 MiB.
    const uint64_t length = std::min(kChunk, size - done);
    const auto* bytes = reinterpret_cast<const char*>(words.data());
    uint64_t written = 0;
    while (written < length) {
      const ssize_t step = ::pwrite(fd, bytes + written, length - written,
                                    static_cast<off_t>(done + written));
      // An interrupted write that moved nothing is simply repeated; a partial write goes on from
      // where it stopped.
      if (step < 0 && errno == EINTR) continue;
      // A write of zero bytes sets no errno and would loop forever, so it is reported as EIO.
      if (step <= 0) return fail("fill", step < 0 ? errno : EIO);
      written += static_cast<uint64_t>(step);
    }
    done += length;
    progress(done);
  }
  // Write-back errors can surface as late as this, so the fill counts as done only after the sync.
  if (::fsync(fd) != 0) return fail("sync", errno);
  return FillOutcome::kDone;
}

FillOutcome CreateFilledFile(const std::string& path, uint64_t size,
                             const std::function<bool()>& should_stop,
                             const std::function<void(uint64_t)>& progress,
                             HostFailure* failure) {
  // O_EXCL refuses an existing file, so nothing is overwritten and the unlink below concerns a
  // file made here.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    failure->os_error = errno;
    failure->message = errno == EEXIST ? CreateExistsMessage(path)
                                       : fmt::format("cannot create {}: {}",
                                                     path, ErrnoText(errno));
    return FillOutcome::kFailed;
  }
  FillOutcome outcome = FillOutcome::kDone;
  // Reserving first makes a full disk show up before the long fill starts. The error is the return
  // value, not errno.
  const int reserved = os::ReserveSpace(fd, size);
  if (reserved != 0) {
    failure->os_error = reserved;
    failure->message = fmt::format("cannot reserve {} for {}: {}",
                                   FormatSize(size), path, ErrnoText(reserved));
    outcome = FillOutcome::kFailed;
  } else {
    outcome =
        FillWithRandomData(fd, size, path, should_stop, progress, failure);
  }
  ::close(fd);
  // A cancelled or failed fill must not leave a partial file that could pass for a complete one.
  if (outcome != FillOutcome::kDone) ::unlink(path.c_str());
  return outcome;
}

// The sync has to come first, because POSIX_FADV_DONTNEED does not discard dirty pages.
void ScratchFile::DropCache() const {
  ::fdatasync(fd());
  ::posix_fadvise(fd(), 0, 0, POSIX_FADV_DONTNEED);
}

}  // namespace kni::cli
