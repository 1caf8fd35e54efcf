// Descriptions of the machine and of the file system under a path, for the
// header line and the JSON document.
#ifndef KORVANE_CLI_SYSTEM_INFO_H_
#define KORVANE_CLI_SYSTEM_INFO_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace kni::cli {

struct MachineInfo {
  std::string host;
  std::string cpu;  // the first "model name" of /proc/cpuinfo, if any
  uint32_t cpus = 0;
  std::string kernel;  // "Linux 6.1.0-x86_64"
  // Why io_uring cannot be set up here (the refused call's error), found by
  // a probe at start-up; empty when it can. The library then measures
  // through its fallback.
  std::string io_uring_refused;
};

MachineInfo DescribeMachine();

// The notice line for a machine without io_uring; empty when it has it.
std::string IoPathNotice(const MachineInfo& machine);

// How the library does its I/O here: "io_uring" or "fallback" on Linux,
// "iocp" on Windows.
const char* IoPathName(const MachineInfo& machine);

struct FileSystemInfo {
  std::string type;    // "ext4"; "unknown" when nothing tells
  std::string device;  // the mount's source, "/dev/nvme0n1p2"; may be empty
  std::string mount_point;
  // What Windows reports of the volume; 0 where nothing tells (Linux).
  uint32_t sector_size = 0;
  uint64_t free_bytes = 0;  // free to this user
  uint64_t total_bytes = 0;
};

// The mount that holds path: the one with the longest mount point that is a
// prefix of the path's canonical form, the later of equal ones.
FileSystemInfo DescribeFileSystem(const std::string& path);

// Picks the mount for a canonical path out of the text of
// /proc/self/mountinfo; separate so that it can be tested on a fixed text.
FileSystemInfo FindMount(std::string_view mountinfo,
                         std::string_view canonical_path);

// The mount point of the first mount of the device numbered major_minor
// ("8:17") in the text of /proc/self/mountinfo; empty when it is not mounted.
std::string FindMountOfDevice(std::string_view mountinfo,
                              std::string_view major_minor);

}  // namespace kni::cli

#endif  // KORVANE_CLI_SYSTEM_INFO_H_
