// The host's file and device needs on Windows: files reached by their
// names, sparse ranges.
#include "platform/host_files.h"

#include <fmt/format.h>
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <random>

#include "windows_text.h"

namespace kni::cli::os {
namespace {

// A file made for the program, removed by name when the object goes: the
// library opens files by name and does not share deletion, so the file
// cannot be deleted on close while it runs. Thread-compatible.
class NamedScratchFile : public FileAlias {
 public:
  NamedScratchFile(std::string path, std::wstring wide_path, HANDLE handle)
      : wide_path_(std::move(wide_path)), handle_(handle) {
    open_path_ = std::move(path);
  }
  ~NamedScratchFile() override {
    ::CloseHandle(handle_);
    ::DeleteFileW(wide_path_.c_str());
  }
  intptr_t handle() const override {
    return reinterpret_cast<intptr_t>(handle_);
  }

 private:
  std::wstring wide_path_;
  HANDLE handle_;
};

}  // namespace

std::unique_ptr<FileAlias> CreateAnonymousFile(const std::string& dir,
                                               int* os_error) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path =
        fmt::format("{}\\korvane-scratch-{}-{:08x}.tmp", dir,
                    ::GetCurrentProcessId(), random());
    const std::optional<std::wstring> wide = Utf8ToWide(path);
    if (!wide) {
      *os_error = ERROR_INVALID_NAME;
      return nullptr;
    }
    // Created exclusively; the library opens the file again by its name
    // while this handle stays open, so both share reading and writing.
    const HANDLE handle =
        ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      return std::make_unique<NamedScratchFile>(path, *wide, handle);
    }
    *os_error = static_cast<int>(::GetLastError());
    if (*os_error != ERROR_FILE_EXISTS) return nullptr;
  }
  return nullptr;
}

std::unique_ptr<FileAlias> AliasPath(const std::string&, int* os_error) {
  // Every Windows name reaches korvane as UTF-16 and so as valid UTF-8; the
  // library can always be given the name itself.
  *os_error = ERROR_INVALID_NAME;
  return nullptr;
}

int ReserveSpace(intptr_t handle, uint64_t size) {
  // The length allocates the clusters (without writing them).
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  const HANDLE file = reinterpret_cast<HANDLE>(handle);
  if (::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) == FALSE ||
      ::SetEndOfFile(file) == FALSE) {
    return static_cast<int>(::GetLastError());
  }
  return 0;
}

bool HasHoles(const std::string& path, uint64_t start, uint64_t size) {
  if (size == 0) return false;
  const std::optional<std::wstring> wide = Utf8ToWide(path);
  if (!wide) return false;
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0) {
    return false;
  }
  const HANDLE file = ::CreateFileW(
      wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // A sparse file has holes in the range unless its first allocated range
  // covers all of it.
  FILE_ALLOCATED_RANGE_BUFFER query{};
  query.FileOffset.QuadPart = static_cast<LONGLONG>(start);
  query.Length.QuadPart = static_cast<LONGLONG>(size);
  FILE_ALLOCATED_RANGE_BUFFER first{};
  DWORD returned = 0;
  const BOOL done = ::DeviceIoControl(file, FSCTL_QUERY_ALLOCATED_RANGES,
                                      &query, sizeof(query), &first,
                                      sizeof(first), &returned, nullptr);
  const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(file);
  if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) return false;
  if (returned < sizeof(first)) return true;
  return static_cast<uint64_t>(first.FileOffset.QuadPart) > start ||
         static_cast<uint64_t>(first.FileOffset.QuadPart +
                               first.Length.QuadPart) < start + size;
}

int DirectOpenRefusalCause(const std::string&, IoMode) {
  // An unbuffered open does not fail for the file system's sake on Windows;
  // alignment is checked at each transfer instead.
  return EINVAL;
}

DeviceUse InspectDeviceUse(const std::string&) {
  // Windows itself refuses writes to the sectors of a mounted volume.
  return DeviceUse{};
}

}  // namespace kni::cli::os
