// What /proc/self says about this process: open descriptors and mappings.
// Linux only.
#ifndef KNI_TESTS_SUPPORT_LINUX_PROC_H_
#define KNI_TESTS_SUPPORT_LINUX_PROC_H_

#include <cstdint>
#include <cstdio>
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

// Whether one of this process's io_uring rings has the `size` bytes at `base`
// registered as fixed buffers, as the kernel lists them in the ring's fdinfo
// ("0x<address>/<length>" under "UserBufs:").
inline bool RingHasFixedBuffers(const void* base, uint64_t size) {
  char wanted[64];
  std::snprintf(
      wanted, sizeof(wanted), "0x%llx/%llu",
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(base)),
      static_cast<unsigned long long>(size));
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error || target.string().find("io_uring") == std::string::npos) {
      continue;
    }
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      if (line.find(wanted) != std::string::npos) return true;
    }
  }
  return false;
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
