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
#include "system_info.h"

namespace kni::cli {

enum class TargetKind { kNull, kRegularFile, kBlockDevice, kOther };

struct TargetInfo {
  std::string path;
  TargetKind kind = TargetKind::kNull;
  uint64_t size = 0;              // 0 when the kind has none
  uint32_t direct_alignment = 0;  // offset alignment for O_DIRECT; 0: unknown
  FileSystemInfo filesystem;      // where the target lives
};

const char* TargetKindName(TargetKind kind);

// Looks at an existing target without changing it. Fails with a message
// when the target is missing (a write run never creates one) or when it is
// neither a regular file nor a block device and force is not set.
std::optional<TargetInfo> InspectTarget(const std::string& path, IoMode mode,
                                        bool force, std::string* error);

// The library's target path: UTF-8 decoded into UTF-16; nothing for text
// that is not valid UTF-8 (such a path cannot be passed to the library).
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// A file created for the default suite and removed with the object, on every
// way out of the program short of being killed. Thread-compatible.
class ScratchFile {
 public:
  enum class FillOutcome { kDone, kCancelled, kFailed };

  // Creates a new file of size bytes in dir, with a name no other file has,
  // and reserves its space, so that a full disk shows now rather than in
  // the middle of a test.
  static std::unique_ptr<ScratchFile> Create(const std::string& dir,
                                             uint64_t size, std::string* error);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Writes pseudo-random bytes over the whole file, every block different so
  // that neither compression nor deduplication shortens the reads, then
  // syncs it and drops it from the page cache. should_stop is asked between
  // chunks; progress gets the bytes written so far.
  FillOutcome Fill(const std::function<bool()>& should_stop,
                   const std::function<void(uint64_t)>& progress,
                   std::string* error);

  // Asks the kernel to forget the file's cached pages (best effort), so that
  // a buffered read test reads the device.
  void DropCache() const;

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  ScratchFile(std::string path, int fd, uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}

  std::string path_;
  int fd_;
  uint64_t size_;
};

}  // namespace kni::cli

#endif  // KORVANE_CLI_TARGET_H_
