/*
 * Gathers facts about the machine and about the file system behind a path, mostly by parsing text
 * from /proc. The mount lookups share one set of helpers: a line is taken off the mountinfo text,
 * split into fields, and the chosen field is unescaped. The fields are views into the caller's
 * text, which must outlive them. The io_uring probe leaves its error text in the machine record,
 * and an empty text there selects the io_uring wording later on.
 */
#include "system_info.h"

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kni::cli {
namespace {

std::string ReadWholeFile(const char* path) {
  std::ifstream stream(path);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// Mount points in mountinfo escape space, tab, newline and backslash as
// three octal digits.
std::string UnescapeOctal(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands. For "\040" the sum
    // is 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size() &&
        field.substr(i + 1, 3).find_first_not_of("01234567") ==
            std::string_view::npos) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 +
                                      (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Runs of spaces produce no empty fields, so field positions stay fixed. The views point into
// line.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < line.size()) {
    const size_t end = line.find(' ', start);
    const size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop > start) fields.push_back(line.substr(start, stop - start));
    start = stop + 1;
  }
  return fields;
}

// The first line of *text, which moves past it.
std::string_view TakeLine(std::string_view* text) {
  const size_t end = text->find('\n');
  const std::string_view line = text->substr(0, end);
  // Without a line break the rest of the text is the last line. Each call shortens a non-empty
  // text, which is what ends the callers' loops.
  text->remove_prefix(end == std::string_view::npos ? text->size() : end + 1);
  return line;
}

// Matches whole path components: "/data" covers "/data" and "/data/x" but not "/database", where
// the character after the prefix is not a slash.
bool IsUnder(std::string_view path, std::string_view mount_point) {
  if (mount_point == "/") return !path.empty() && path.front() == '/';
  return path.substr(0, mount_point.size()) == mount_point &&
         (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

// Sets up and closes a one-entry ring, as the library does for each port.
// Returns the error text when the kernel refuses it.
std::string ProbeIoUring() {
  io_uring_params params;
  // The kernel reads this structure as well as filling it in, so stray bytes could be taken for
  // flags and make it refuse the ring.
  std::memset(&params, 0, sizeof(params));
  const long ring = syscall(__NR_io_uring_setup, 1, &params);
  if (ring < 0) return std::strerror(errno);
  close(static_cast<int>(ring));
  return "";
}

}  // namespace

MachineInfo DescribeMachine() {
  MachineInfo machine;
  struct utsname names;
  if (uname(&names) == 0) {
    machine.host = names.nodename;
    machine.kernel =
        std::string(names.sysname) + " " + names.release + " " + names.machine;
  }
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // Zero stands for an unknown count.
  machine.cpus = cpus > 0 ? static_cast<uint32_t>(cpus) : 0;
  std::istringstream cpuinfo(ReadWholeFile("/proc/cpuinfo"));
  for (std::string line; std::getline(cpuinfo, line);) {
    // The first processor's entry is enough. For "model name", a tab and ": X", the colon is at 11
    // and the name starts at 13. Where no such line exists, cpu is left unset.
    if (line.rfind("model name", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t begin = line.find_first_not_of(" \t", colon + 1);
    if (begin != std::string::npos) machine.cpu = line.substr(begin);
    break;
  }
  machine.io_uring_refused = ProbeIoUring();
  return machine;
}

const char* IoPathName(const MachineInfo& machine) {
  return machine.io_uring_refused.empty() ? "io_uring" : "fallback";
}

std::string IoPathNotice(const MachineInfo& machine) {
  if (machine.io_uring_refused.empty()) return "";
  return "note: io_uring is not available here (" + machine.io_uring_refused +
         "); measuring through the library's fallback (kernel AIO for direct "
         "I/O, I/O threads otherwise), which adds a thread hop per request";
}

// Picks the longest mount point that contains the path. When none does, as for a relative path,
// the type stays "unknown".
FileSystemInfo FindMount(std::string_view mountinfo,
                         std::string_view canonical_path) {
  FileSystemInfo best;
  best.type = "unknown";
  size_t best_length = 0;
  bool found = false;
  while (!mountinfo.empty()) {
    const std::string_view line = TakeLine(&mountinfo);
    // id parent major:minor root mount-point options [optional...] - type
    // source super-options
    const std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() < 5) continue;
    // The number of optional fields varies, so the "-" has to be searched for. In "29 1 8:2 /
    // /home rw shared:5 - ext4 /dev/sda2 rw" it is field 7, which puts the type at 8 and the
    // source at 9.
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 1 >= fields.size()) continue;
    const std::string mount_point = UnescapeOctal(fields[4]);
    if (!IsUnder(canonical_path, mount_point)) continue;
    // Equal lengths fall through on purpose: a later mount on the same point covers the earlier
    // one, so the last line wins.
    if (found && mount_point.size() < best_length) continue;
    found = true;
    best_length = mount_point.size();
    best.type = std::string(fields[separator + 1]);
    best.device = separator + 2 < fields.size()
                      ? UnescapeOctal(fields[separator + 2])
                      : std::string();
    best.mount_point = mount_point;
  }
  return best;
}

// Returns the first mount point listed for the device, or an empty string when it is not mounted.
// The whole field is compared, so "8:1" does not match "8:17".
std::string FindMountOfDevice(std::string_view mountinfo,
                              std::string_view major_minor) {
  while (!mountinfo.empty()) {
    const std::string_view line = TakeLine(&mountinfo);
    const std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() >= 5 && fields[2] == major_minor) {
      return UnescapeOctal(fields[4]);
    }
  }
  return "";
}

FileSystemInfo DescribeFileSystem(const std::string& path) {
  std::error_code error;
  // Resolves symbolic links, so that the path is matched to the mount its target lives on; the
  // trailing part need not exist yet.
  const std::filesystem::path canonical =
      std::filesystem::weakly_canonical(path, error);
  const std::string text = error ? path : canonical.string();
  return FindMount(ReadWholeFile("/proc/self/mountinfo"), text);
}

}  // namespace kni::cli
