// Targets and the scratch file on Windows: files by their UTF-16 names, the
// raw devices \\.\PhysicalDriveN and \\.\X:, the volume's sector size for
// unbuffered I/O.
#include "target.h"

#include <fmt/format.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cwctype>
#include <random>
#include <vector>

#include "options.h"
#include "random_fill.h"
#include "windows_text.h"

namespace kni::cli {
namespace {

// An int passed here is sign-extended to pointer width, which restores a handle that was narrowed
// to 32 bits.
HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// A handle closed with the object. Thread-compatible.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null, so that is the value
  // tested.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Returns false so that a bool function can report and leave in one statement. Callers read
// GetLastError into a local before they build the message, since formatting may make calls that
// overwrite it.
bool Fail(HostFailure* failure, std::string message, DWORD code) {
  failure->os_error = static_cast<int>(code);
  failure->message = std::move(message);
  return false;
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  // The length is checked first because std::equal reads prefix.size() characters from text
  // without a bound of its own.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](wchar_t a, wchar_t b) {
                      return std::towlower(a) == std::towlower(b);
                    });
}

constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";

// \\.\PhysicalDriveN (a whole disk) or \\.\X: (a volume): the raw devices a
// run may read, and write with --force.
bool IsRawDevice(std::wstring_view path) {
  if (!StartsWithNoCase(path, kDevicePrefix)) return false;
  const std::wstring_view name = path.substr(kDevicePrefix.size());
  constexpr std::wstring_view kDrive = L"PhysicalDrive";
  if (StartsWithNoCase(name, kDrive)) {
    const std::wstring_view number = name.substr(kDrive.size());
    // "PhysicalDrive" without a number, or with anything but ASCII digits after it, does not count
    // as a disk.
    return !number.empty() &&
           std::all_of(number.begin(), number.end(),
                       [](wchar_t c) { return c >= L'0' && c <= L'9'; });
  }
  // Exactly a letter and a colon: with a trailing backslash the name has three characters and is
  // inspected as an ordinary path.
  return name.size() == 2 && std::iswalpha(name[0]) && name[1] == L':';
}

// Opens the device just long enough to ask for its sizes. A missing length is a failure, but a
// missing geometry is not: direct_alignment then keeps its default.
bool InspectRawDevice(const std::wstring& wide, TargetInfo* info,
                      HostFailure* failure) {
  // Sharing for writing is needed because others, such as a mounted file system, may already hold
  // the device open with write access.
  const OwnedHandle device(::CreateFileW(wide.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
  if (!device.valid()) {
    const DWORD code = ::GetLastError();
    return Fail(
        failure,
        fmt::format("cannot open {}: {}", info->path, OsErrorText(code)), code);
  }
  DWORD returned = 0;
  GET_LENGTH_INFORMATION length{};
  if (::DeviceIoControl(device.get(), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0,
                        &length, sizeof(length), &returned, nullptr) == FALSE) {
    const DWORD code = ::GetLastError();
    return Fail(
        failure,
        fmt::format("cannot size {}: {}", info->path, OsErrorText(code)), code);
  }
  info->size = static_cast<uint64_t>(length.Length.QuadPart);
  DISK_GEOMETRY geometry{};
  if (::DeviceIoControl(device.get(), IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0,
                        &geometry, sizeof(geometry), &returned,
                        nullptr) != FALSE) {
    info->direct_alignment = geometry.BytesPerSector;
  }
  return true;
}

}  // namespace

// Settles what path names before a run uses it. Raw devices are recognized by name alone and never
// reach the attribute query below. An empty result means that failure holds the message; os_error
// is set just where an error code exists, not for the refusals that --force would lift.
std::optional<TargetInfo> InspectTarget(const std::string& path, IoMode mode,
                                        bool force, HostFailure* failure) {
  const std::optional<std::wstring> wide = os::Utf8ToWide(path);
  if (!wide) {
    Fail(failure,
         fmt::format("cannot use {}: the name is not valid UTF-8", path),
         ERROR_INVALID_NAME);
    return std::nullopt;
  }
  TargetInfo info;
  info.path = path;
  if (IsRawDevice(*wide)) {
    info.kind = TargetKind::kBlockDevice;
    // Refused before the device is opened, so a write without --force does not touch it.
    if (mode == IoMode::kWrite && !force) {
      failure->message = RawDeviceWriteMessage(path, /*has_partitions=*/false);
      return std::nullopt;
    }
    if (!InspectRawDevice(*wide, &info, failure)) return std::nullopt;
    // A volume's file system is the one mounted from it; a whole disk has
    // none of its own.
    const bool volume = wide->size() == kDevicePrefix.size() + 2;
    // substr(4) drops the prefix, which is four ASCII bytes in UTF-8 too: "\\.\C:" becomes "C:"
    // and then "C:\". The volume test holds for 4 + 2 = 6 characters, which a PhysicalDrive name
    // exceeds.
    info.filesystem = volume ? DescribeFileSystem(path.substr(4) + "\\")
                             : FileSystemInfo{"raw disk", path, ""};
    return info;
  }
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard,
                             &attributes) == FALSE) {
    const DWORD code = ::GetLastError();
    // The second code means that a directory on the way to the file does not exist. Only a write
    // gets the special message; a read gets the system's own text.
    const bool missing =
        code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    Fail(failure,
         missing && mode == IoMode::kWrite
             ? MissingWriteTargetMessage(path)
             : fmt::format("cannot use {}: {}", path, OsErrorText(code)),
         code);
    return std::nullopt;
  }
  info.filesystem = DescribeFileSystem(path);
  const DWORD kinds = attributes.dwFileAttributes;
  if ((kinds & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0) {
    info.kind = TargetKind::kRegularFile;
    // The size comes in two 32-bit halves; the cast must precede the shift. High 1 and low 0 make
    // 4 GiB.
    info.size = (static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) |
                attributes.nFileSizeLow;
    // Unbuffered I/O moves whole sectors of the volume.
    info.direct_alignment = info.filesystem.sector_size;
    // Looked for on reads only, since a read from a hole can be answered without fetching data
    // from the disk.
    info.has_holes = mode == IoMode::kRead && os::HasHoles(path, 0, info.size);
  } else if (!force) {
    failure->message = UnusualTargetMessage(
        path,
        (kinds & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "a directory" : "a device");
    return std::nullopt;
  } else {
    // Size and alignment are left at their defaults for this kind.
    info.kind = TargetKind::kOther;
  }
  return info;
}

// Writes size bytes from offset 0 in chunks of 4 MiB, so 10 MiB goes out as 4, 4 and 2.
// should_stop is asked before each chunk, and progress gets the running total after it. A size of
// 0 skips the loop and still flushes.
FillOutcome FillWithRandomData(int fd, uint64_t size, const std::string& name,
                               const std::function<bool()>& should_stop,
                               const std::function<void(uint64_t)>& progress,
                               HostFailure* failure) {
  // Windows handles fit in 32 bits (so that 32- and 64-bit processes can
  // share them), which lets a handle travel where Linux passes a descriptor.
  const HANDLE file = AsHandle(fd);
  constexpr uint64_t kChunk = 4 * kMiB;
  std::vector<uint64_t> words(kChunk / sizeof(uint64_t));
  // The random value takes the low 32 bits of the seed and the process id the high 32, so neither
  // disturbs the other.
  RandomFiller filler(std::random_device{}() ^
                      (static_cast<uint64_t>(::GetCurrentProcessId()) << 32));
  const auto fail = [failure, &name](const char* what, DWORD code) {
    Fail(failure,
         fmt::format("cannot {} {}: {}", what, name, OsErrorText(code)), code);
    return FillOutcome::kFailed;
  };
  uint64_t done = 0;
  while (done < size) {
    if (should_stop()) return FillOutcome::kCancelled;
    filler.Fill(&words);
    const uint64_t length = std::min(kChunk, size - done);
    // Carries the file position for this write, split into halves: at 4 GiB Offset is 0 and
    // OffsetHigh is 1. CreateFilledFile opens its handle without overlapped mode, so the call
    // returns after the write has finished.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(done);
    at.OffsetHigh = static_cast<DWORD>(done >> 32);
    DWORD written = 0;
    if (::WriteFile(file, words.data(), static_cast<DWORD>(length), &written,
                    &at) == FALSE) {
      return fail("fill", ::GetLastError());
    }
    // A short write can come back as success; without this check done would count bytes that were
    // never written.
    if (written != length) return fail("fill", ERROR_WRITE_FAULT);
    done += length;
    progress(done);
  }
  // kDone is returned only after the flush succeeds; DropCache depends on the data having reached
  // the disk.
  if (::FlushFileBuffers(file) == FALSE) return fail("sync", ::GetLastError());
  return FillOutcome::kDone;
}

// Creates the file, reserves its space and fills it. A failure or a cancellation after creation
// removes the file again, so no partly filled one is left behind.
FillOutcome CreateFilledFile(const std::string& path, uint64_t size,
                             const std::function<bool()>& should_stop,
                             const std::function<void(uint64_t)>& progress,
                             HostFailure* failure) {
  const std::optional<std::wstring> wide = os::Utf8ToWide(path);
  // CREATE_NEW fails when the name exists, so existing data is not overwritten and the deletion
  // below concerns a file made by this call.
  const HANDLE file =
      wide ? ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr)
           : INVALID_HANDLE_VALUE;
  if (file == INVALID_HANDLE_VALUE) {
    // When the conversion failed no file call was made, so there is no last error to read.
    const DWORD code = wide ? ::GetLastError() : ERROR_INVALID_NAME;
    Fail(failure,
         code == ERROR_FILE_EXISTS
             ? CreateExistsMessage(path)
             : fmt::format("cannot create {}: {}", path, OsErrorText(code)),
         code);
    return FillOutcome::kFailed;
  }
  FillOutcome outcome = FillOutcome::kDone;
  const DWORD reserved = static_cast<DWORD>(
      os::ReserveSpace(reinterpret_cast<intptr_t>(file), size));
  if (reserved != ERROR_SUCCESS) {
    Fail(failure,
         fmt::format("cannot reserve {} for {}: {}", FormatSize(size), path,
                     OsErrorText(reserved)),
         reserved);
    outcome = FillOutcome::kFailed;
  } else {
    outcome =
        FillWithRandomData(static_cast<int>(reinterpret_cast<intptr_t>(file)),
                           size, path, should_stop, progress, failure);
  }
  ::CloseHandle(file);
  // This has to follow CloseHandle: the handle was opened without delete sharing, so deleting
  // would fail while it is open.
  if (outcome != FillOutcome::kDone) ::DeleteFileW(wide->c_str());
  return outcome;
}

void ScratchFile::DropCache() const {
  // Windows has no call that drops one file's cached pages. The data is on
  // the disk (flushed by the fill); a buffered read test may still be served
  // from the cache, which the README says.
}

}  // namespace kni::cli
