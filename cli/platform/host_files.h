// The host's needs from the operating system around files and devices,
// behind small functions so that the rest of the host stays free of platform
// code. Each platform has its implementation in its own folder
// (cli/platform/linux/). All functions are thread-safe unless they say
// otherwise.
#ifndef KORVANE_CLI_PLATFORM_HOST_FILES_H_
#define KORVANE_CLI_PLATFORM_HOST_FILES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plan.h"

namespace kni::cli::os {

// An open file that the library reaches through open_path, an alias that
// stays valid for as long as the object lives, whatever the file's own name
// is (or whether it has one). Thread-compatible.
class FileAlias {
 public:
  virtual ~FileAlias() = default;
  const std::string& open_path() const { return open_path_; }
  // The descriptor (or handle) behind the alias, for the host's own I/O.
  virtual intptr_t handle() const = 0;

 protected:
  std::string open_path_;
};

// A new file in dir that has no name there at any time the program could be
// killed, so that it vanishes with the last descriptor on every way out,
// SIGKILL included. Opened for reading and writing.
std::unique_ptr<FileAlias> CreateAnonymousFile(const std::string& dir,
                                               int* os_error);

// The way CreateAnonymousFile takes where the file system refuses files
// without a name: a named file removed the moment it exists, so that only a
// kill between the two calls could leave it.
std::unique_ptr<FileAlias> CreateUnlinkedFile(const std::string& dir,
                                              int* os_error);

// An alias for an existing path that the library cannot be given as it is
// (a name that is not valid UTF-8). Opens nothing for I/O.
std::unique_ptr<FileAlias> AliasPath(const std::string& path, int* os_error);

// Gives the open file (a descriptor or handle, as FileAlias::handle) the
// length size and has its space allocated, so that a full disk shows now
// rather than in the middle of a run. 0 or the system's error code.
int ReserveSpace(intptr_t handle, uint64_t size);

// Whether [start, start + size) of the regular file at path holds a hole:
// a range never written, which reads as zeros without touching the device.
bool HasHoles(const std::string& path, uint64_t start, uint64_t size);

// Why an open with direct I/O failed with "invalid argument": 0 when it is
// the file system refusing direct I/O (the same open without it succeeds),
// otherwise the code that names the real cause.
int DirectOpenRefusalCause(const std::string& path, IoMode mode);

// What else uses a block device: a mounted file system on it or on one of
// its partitions, a swap area, a holder such as device mapper; and whether
// it holds partitions. All empty or false when nothing tells.
struct DeviceUse {
  std::string in_use;  // "/dev/sdb1 is mounted on /mnt"; empty: not in use
  bool has_partitions = false;
};
DeviceUse InspectDeviceUse(const std::string& path);

}  // namespace kni::cli::os

#endif  // KORVANE_CLI_PLATFORM_HOST_FILES_H_
