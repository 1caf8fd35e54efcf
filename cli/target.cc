/*
 * Checks what a run is about to use and manages a scratch file on Linux. InspectTarget stats a
 * path, sorts it by file type and gathers its size, direct-I/O alignment and mount.
 * ScratchFile::Create makes and reserves a uniquely named file, Fill writes pseudo-random data
 * through the same descriptor and ends with DropCache, and the destructor closes and unlinks it.
 * Utf8ToUtf16 stands apart and converts text strictly. InspectTarget, Create and Fill report
 * failures through the caller's error string and leave it alone on success.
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

namespace kni::cli {
namespace {

std::string ErrnoText(int code) {
  return fmt::format("{} (OS error {})", std::strerror(code), code);
}

const char* FileTypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Fills a buffer with a SplitMix64 stream; fast enough that the disk, not
// the generator, sets the pace of the fill.
class RandomFiller {
 public:
  explicit RandomFiller(uint64_t seed) : state_(seed) {}
  // The state carries over from call to call, so successive chunks continue one stream instead of
  // repeating the first.
  void Fill(std::vector<uint64_t>* words) {
    for (uint64_t& word : *words) {
      // The odd increment walks the state through all 2^64 values before one recurs, and the
      // mixing steps below are reversible, so no 64-bit word repeats within a stream of that
      // length.
      uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }

 private:
  uint64_t state_;
};

}  // namespace

const char* TargetKindName(TargetKind kind) {
  switch (kind) {
    case TargetKind::kNull:
      return "null";
    case TargetKind::kRegularFile:
      return "file";
    case TargetKind::kBlockDevice:
      return "block device";
    case TargetKind::kOther:
      return "other";
  }
  return "other";
}

std::optional<TargetInfo> InspectTarget(const std::string& path, IoMode mode,
                                        bool force, std::string* error) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    // Saved at once, since the formatting below may make calls that overwrite errno.
    const int code = errno;
    if (code == ENOENT && mode == IoMode::kWrite) {
      *error = fmt::format(
          "refusing to write to {}: it does not exist, and a write run never "
          "creates a file",
          path);
    } else {
      *error = fmt::format("cannot use {}: {}", path, ErrnoText(code));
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
    // A successful statx does not mean that the alignment was filled in: the mask bit is clear
    // where the kernel or file system does not report it. Then, as on a failed call,
    // direct_alignment stays 0 for unknown.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_DIOALIGN, &extended) == 0 &&
        (extended.stx_mask & STATX_DIOALIGN) != 0) {
      info.direct_alignment = extended.stx_dio_offset_align;
    }
  } else if (S_ISBLK(status.st_mode)) {
    info.kind = TargetKind::kBlockDevice;
    // Read-only is enough for the size and sector queries, whatever the run's mode.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = fmt::format("cannot open {}: {}", path, ErrnoText(errno));
      return std::nullopt;
    }
    uint64_t bytes = 0;
    int sector = 0;
    const bool sized = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0;
    // Kept before the next ioctl and the close can change errno; it has a meaning only when sized
    // is false.
    const int size_error = errno;
    if (::ioctl(fd, BLKSSZGET, &sector) == 0 && sector > 0) {
      info.direct_alignment = static_cast<uint32_t>(sector);
    }
    ::close(fd);
    // Tested after the close, so that this return leaves no descriptor open. A missing sector size
    // is tolerated and leaves the alignment at 0.
    if (!sized) {
      *error = fmt::format("cannot size {}: {}", path, ErrnoText(size_error));
      return std::nullopt;
    }
    info.size = bytes;
  } else {
    if (!force) {
      *error = fmt::format(
          "refusing {}: it is {}, neither a regular file nor a block device "
          "(--force to use it anyway)",
          path, FileTypeName(status.st_mode));
      return std::nullopt;
    }
    info.kind = TargetKind::kOther;
  }
  return info;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t code = 0;
    size_t length = 0;
    // The least code point that needs this many bytes: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    uint32_t smallest = 0;
    if (lead < 0x80) {
      code = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1F;
      length = 2;
      smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F;
      length = 3;
      smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      code = lead & 0x07;
      length = 4;
      smallest = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if (code < smallest || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return std::nullopt;
    }
    if (code >= 0x10000) {
      // The 20 bits left are split into a surrogate pair: U+1F600 becomes 0xF600, whose upper ten
      // bits 0x3D give D83D and lower ten bits 0x200 give DE00.
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

std::unique_ptr<ScratchFile> ScratchFile::Create(const std::string& dir,
                                                 uint64_t size,
                                                 std::string* error) {
  std::random_device device;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path = fmt::format("{}/korvane-scratch-{}-{:08x}.tmp",
                                         dir, ::getpid(), device());
    // O_EXCL makes the name check and the creation one step, so an existing file is neither opened
    // nor truncated here.
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A taken name costs one of the 16 attempts; any other error ends the search.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      *error = fmt::format("cannot create a scratch file in {}: {}", dir,
                           ErrnoText(errno));
      return nullptr;
    }
    // From here the object owns the descriptor and the name, so the early return below closes and
    // unlinks the file through the destructor.
    std::unique_ptr<ScratchFile> file(new ScratchFile(path, fd, size));
    // posix_fallocate returns its error number instead of setting errno.
    const int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (reserved != 0) {
      *error = fmt::format("cannot reserve {} bytes for {}: {}", size, path,
                           ErrnoText(reserved));
      return nullptr;
    }
    return file;
  }
  *error = fmt::format("cannot find a free scratch-file name in {}", dir);
  return nullptr;
}

ScratchFile::~ScratchFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

ScratchFile::FillOutcome ScratchFile::Fill(
    const std::function<bool()>& should_stop,
    const std::function<void(uint64_t)>& progress, std::string* error) {
  constexpr uint64_t kChunk = 4 * kMiB;
  std::vector<uint64_t> words(kChunk / sizeof(uint64_t));
  // The process id goes into the upper half of the seed, clear of the 32 bits from random_device.
  RandomFiller filler(std::random_device{}() ^
                      (static_cast<uint64_t>(::getpid()) << 32));
  uint64_t done = 0;
  while (done < size_) {
    if (should_stop()) return FillOutcome::kCancelled;
    filler.Fill(&words);
    const uint64_t length = std::min(kChunk, size_ - done);
    const auto* bytes = reinterpret_cast<const char*>(words.data());
    uint64_t written = 0;
    // pwrite may take fewer bytes than asked, so the rest of the chunk is offered again at the
    // advanced offset.
    while (written < length) {
      const ssize_t step = ::pwrite(fd_, bytes + written, length - written,
                                    static_cast<off_t>(done + written));
      if (step < 0 && errno == EINTR) continue;
      // A return of 0 sets no errno and would loop forever if retried, so it is reported as EIO.
      if (step <= 0) {
        *error = fmt::format("cannot fill {}: {}", path_,
                             ErrnoText(step < 0 ? errno : EIO));
        return FillOutcome::kFailed;
      }
      written += static_cast<uint64_t>(step);
    }
    done += length;
    progress(done);
  }
  if (::fsync(fd_) != 0) {
    *error = fmt::format("cannot sync {}: {}", path_, ErrnoText(errno));
    return FillOutcome::kFailed;
  }
  DropCache();
  return FillOutcome::kDone;
}

// The sync comes first because POSIX_FADV_DONTNEED leaves dirty pages in the cache. A length of 0
// means up to the end of the file, and both results are ignored.
void ScratchFile::DropCache() const {
  ::fdatasync(fd_);
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
}

}  // namespace kni::cli
