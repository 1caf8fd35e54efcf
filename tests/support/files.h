// Scratch files for engine tests, and the conversion of their paths into the
// library's UTF-16 target paths.
#ifndef KNI_TESTS_SUPPORT_FILES_H_
#define KNI_TESTS_SUPPORT_FILES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "korvane_native_io.h"

namespace kni::testing {

using NativePath = std::basic_string<korvane_native_path_char>;

// A template so that only the branch for this platform's character type is
// instantiated.
template <typename Char = korvane_native_path_char>
std::basic_string<Char> ToNativePath(const std::filesystem::path& path) {
  if constexpr (std::is_same_v<Char, wchar_t>) {
    return path.wstring();
  } else {
    const std::u16string text = path.u16string();
    return std::basic_string<Char>(text.begin(), text.end());
  }
}

// A fresh directory below the working directory (the build tree, on a disk
// file system, unlike a tmpfs /tmp), removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device device;
    path_ = std::filesystem::current_path() /
            ("kni-scratch-" + std::to_string(device()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteBytes(const std::filesystem::path& path,
                       const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                              std::istreambuf_iterator<char>());
}

// A file of `size` bytes, each byte `fill`.
inline void MakeFile(const std::filesystem::path& path, uint64_t size,
                     uint8_t fill = 0xEE) {
  WriteBytes(path, std::vector<uint8_t>(size, fill));
}

}  // namespace kni::testing

#endif  // KNI_TESTS_SUPPORT_FILES_H_
