// The target of a run as the host sees it before the library opens it, and
// the scratch file of the default suite.
#ifndef KORVANE_CLI_TARGET_H_
#define KORVANE_CLI_TARGET_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plan.h"
#include "platform/host_files.h"
#include "system_info.h"

namespace kni::cli {

enum class TargetKind { kNull, kRegularFile, kBlockDevice, kOther };

// What the host found wrong before the library was called: the message for
// the user and the operating system's code, when one caused it.
struct HostFailure {
  std::string message;
  int os_error = 0;
};

struct TargetInfo {
  std::string path;  // as the user named it
  TargetKind kind = TargetKind::kNull;
  uint64_t size = 0;              // 0 when the kind has none
  uint32_t direct_alignment = 0;  // offset alignment for O_DIRECT; 0: unknown
  FileSystemInfo filesystem;      // where the target lives
  bool path_is_utf8 = true;
  bool has_holes = false;  // a regular file with never-written ranges
  // Set when the library must reach the target through another name.
  std::shared_ptr<const os::FileAlias> alias;

  // The path the library opens.
  const std::string& open_path() const {
    return alias ? alias->open_path() : path;
  }
};

const char* TargetKindName(TargetKind kind);

// Looks at an existing target without changing it. Fails with a message
// when the target is missing (a write run never creates one), when it is
// neither a regular file nor a block device and force is not set, and for a
// write to a block device without force or one that is in use.
std::optional<TargetInfo> InspectTarget(const std::string& path, IoMode mode,
                                        bool force, HostFailure* failure);

// Fills size bytes of the open descriptor fd with pseudo-random bytes, every
// block different so that neither compression nor deduplication shortens
// the I/O, then syncs it. should_stop is asked between chunks (false when
// it stopped the fill); progress gets the bytes written so far.
enum class FillOutcome { kDone, kCancelled, kFailed };
FillOutcome FillWithRandomData(int fd, uint64_t size, const std::string& name,
                               const std::function<bool()>& should_stop,
                               const std::function<void(uint64_t)>& progress,
                               HostFailure* failure);

// Makes the new file path of size bytes and fills it as above, for a run
// given --create. Refuses a path that exists; removes what it made when the
// fill fails or is stopped.
FillOutcome CreateFilledFile(const std::string& path, uint64_t size,
                             const std::function<bool()>& should_stop,
                             const std::function<void(uint64_t)>& progress,
                             HostFailure* failure);

// "No such file or directory (OS error 2)": the system's text of an error
// code and the code.
std::string OsErrorText(uint32_t code);

// The refusals every platform words alike: a write run's missing target; a
// target that is neither a regular file nor a block device (what says what
// it is: "a directory"); a write to a raw device without --force; --create
// on a path that exists.
std::string MissingWriteTargetMessage(std::string_view path);
std::string UnusualTargetMessage(std::string_view path, std::string_view what);
std::string RawDeviceWriteMessage(std::string_view path, bool has_partitions);
std::string CreateExistsMessage(std::string_view path);

// The library's target path: UTF-8 decoded into UTF-16; nothing for text
// that is not valid UTF-8 (such a path cannot be passed to the library).
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// The text with each byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD, so that it can go into any UTF-8 document.
std::string ReplaceInvalidUtf8(std::string_view text);

// A file created for the default suite that never has a name in its
// directory, so that it vanishes on every way out of the program, a kill
// included. The library opens it through path(). Thread-compatible.
class ScratchFile {
 public:
  // Creates the file of size bytes in dir and reserves its space, so that a
  // full disk shows now rather than in the middle of a test.
  static std::unique_ptr<ScratchFile> Create(const std::string& dir,
                                             uint64_t size,
                                             HostFailure* failure);
  ~ScratchFile() = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Fills the whole file as FillWithRandomData does, then drops it from the
  // page cache.
  FillOutcome Fill(const std::function<bool()>& should_stop,
                   const std::function<void(uint64_t)>& progress,
                   HostFailure* failure);

  // Asks the kernel to forget the file's cached pages (best effort), so that
  // a buffered read test reads the device.
  void DropCache() const;

  const std::shared_ptr<const os::FileAlias>& alias() const { return file_; }
  const std::string& path() const { return file_->open_path(); }
  uint64_t size() const { return size_; }

 private:
  ScratchFile(std::shared_ptr<const os::FileAlias> file, uint64_t size)
      : file_(std::move(file)), size_(size) {}
  int fd() const { return static_cast<int>(file_->handle()); }

  std::shared_ptr<const os::FileAlias> file_;
  uint64_t size_;
};

}  // namespace kni::cli

#endif  // KORVANE_CLI_TARGET_H_
