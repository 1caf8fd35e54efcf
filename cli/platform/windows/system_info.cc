/*
 * Collects what a report says about the host: computer name, processor, Windows version, and the
 * volume that holds a given path. A query that fails leaves its own field at a default or
 * placeholder while the others are still filled in, so callers have no error to handle.
 * DescribeFileSystem first resolves the path to its volume root, because the queries for type,
 * label, sectors and space all take that root. Text from the wide system calls is converted to
 * UTF-8 before it is stored.
 */
#include "system_info.h"

#include <cpuid.h>
#include <fmt/format.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "windows_text.h"

namespace kni::cli {
namespace {

// The processor's own name (the brand string of CPUID leaves 0x80000002 to
// 0x80000004), without the padding some processors put around it.
std::string ProcessorName() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 0x80000000 returns the highest extended leaf in eax; below 0x80000004 the three brand
  // leaves are not all present.
  if (__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) == 0 ||
      eax < 0x80000004) {
    return "";
  }
  // Three leaves of 16 bytes fill 48 bytes, and the 49th stays zero, so the string ends even when
  // the name uses all 48.
  char brand[49] = {};
  for (unsigned int leaf = 0; leaf < 3; ++leaf) {
    unsigned int words[4];
    __get_cpuid(0x80000002 + leaf, &words[0], &words[1], &words[2], &words[3]);
    std::memcpy(brand + 16 * leaf, words, sizeof(words));
  }
  std::string name(brand);
  const size_t begin = name.find_first_not_of(' ');
  const size_t end = name.find_last_not_of(' ');
  // For "  AB " begin is 2 and end is 3, so two characters are kept. A blank name has no begin and
  // gives "".
  return begin == std::string::npos ? "" : name.substr(begin, end - begin + 1);
}

// The version Windows really is: RtlGetVersion answers truthfully where
// GetVersionEx answers what the program's manifest allows.
std::string WindowsVersion() {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW version{};
  // The system call reads this size to know which structure it was given, so it must be set first.
  version.dwOSVersionInfoSize = sizeof(version);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto get_version =
      ntdll == nullptr
          ? nullptr
          : reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(
                ::GetProcAddress(ntdll, "RtlGetVersion")));
  if (get_version == nullptr || get_version(&version) != 0) return "Windows";
  return fmt::format("Windows {}.{}.{} x86_64", version.dwMajorVersion,
                     version.dwMinorVersion, version.dwBuildNumber);
}

std::wstring FullPath(const std::wstring& path) {
  // With no buffer the call returns the size including the terminator, with a buffer the length
  // without it: 5, then 4, for "C:\a".
  const DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return path;
  std::wstring full(length, L'\0');
  const DWORD written =
      ::GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
  // A second result that is not below length means the buffer was too small; the path is then
  // returned as it came.
  full.resize(written < length ? written : 0);
  return full.empty() ? path : full;
}

}  // namespace

MachineInfo DescribeMachine() {
  MachineInfo machine;
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  if (::GetComputerNameW(name, &length) != FALSE) {
    machine.host = os::WideToUtf8(std::wstring_view(name, length)).value_or("");
  }
  machine.cpu = ProcessorName();
  machine.cpus = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  machine.kernel = WindowsVersion();
  return machine;
}

std::string IoPathNotice(const MachineInfo&) { return ""; }

const char* IoPathName(const MachineInfo&) { return "iocp"; }

FileSystemInfo DescribeFileSystem(const std::string& path) {
  FileSystemInfo info;
  info.type = "unknown";
  const std::optional<std::wstring> wide = os::Utf8ToWide(path);
  if (!wide) return info;
  const std::wstring full = FullPath(*wide);
  std::vector<wchar_t> volume(full.size() + MAX_PATH + 1);
  if (::GetVolumePathNameW(full.c_str(), volume.data(),
                           static_cast<DWORD>(volume.size())) == FALSE) {
    return info;
  }
  const std::wstring root(volume.data());
  info.mount_point = os::WideToUtf8(root).value_or("");
  wchar_t type[MAX_PATH + 1] = {};
  wchar_t label[MAX_PATH + 1] = {};
  if (::GetVolumeInformationW(root.c_str(), label, MAX_PATH + 1, nullptr,
                              nullptr, nullptr, type, MAX_PATH + 1) != FALSE &&
      type[0] != L'\0') {
    info.type = os::WideToUtf8(type).value_or("unknown");
  }
  // The volume is the device a Windows user knows: "C:\", or its label.
  info.device = info.mount_point;
  if (label[0] != L'\0') {
    info.device += fmt::format(" ({})", os::WideToUtf8(label).value_or(""));
  }
  DWORD sectors_per_cluster = 0, sector_size = 0, free_clusters = 0,
        clusters = 0;
  if (::GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster, &sector_size,
                          &free_clusters, &clusters) != FALSE) {
    info.sector_size = sector_size;
  }
  ULARGE_INTEGER available{}, total{}, free_bytes{};
  if (::GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free_bytes) !=
      FALSE) {
    // What this user may still write, which a quota can hold below the volume's free space.
    info.free_bytes = available.QuadPart;
    info.total_bytes = total.QuadPart;
  }
  return info;
}

}  // namespace kni::cli
