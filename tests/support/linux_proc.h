// What /proc/self says about this process: open descriptors and mappings.
// Linux only.
#ifndef KNI_TESTS_SUPPORT_LINUX_PROC_H_
#define KNI_TESTS_SUPPORT_LINUX_PROC_H_

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kni::testing {

inline int CountOpenDescriptors() {
  int count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

inline int CountMappings() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  std::string line;
  while (std::getline(maps, line)) ++count;
  return count;
}

// The mappings of io_uring rings. The rest of the address space is not worth
// comparing: the C library and the sanitizers map memory of their own around
// thread creation, and the library's own pages are counted by the seam.
inline int CountRingMappings() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("io_uring") != std::string::npos) ++count;
  }
  return count;
}

// The descriptor this process has open on `path`, or -1.
inline int FindDescriptor(const std::filesystem::path& path) {
  std::error_code error;
  const auto wanted = std::filesystem::canonical(path, error);
  if (error) return -1;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target == wanted) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

}  // namespace kni::testing

#endif  // KNI_TESTS_SUPPORT_LINUX_PROC_H_
