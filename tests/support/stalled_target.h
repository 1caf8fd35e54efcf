// A target whose reads wait until the test writes to it or they are
// cancelled: a FIFO that the test holds open on Linux, the server end of a
// named pipe on Windows. Nobody writes unless the test calls Write.
#ifndef KNI_TESTS_SUPPORT_STALLED_TARGET_H_
#define KNI_TESTS_SUPPORT_STALLED_TARGET_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/files.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace kni::testing {

// Thread-safety: Write may be called from any thread.
class StalledTarget {
 public:
  // Room for `clients` opens, one per worker of a run.
  explicit StalledTarget(int clients = 1) {
#ifdef _WIN32
    static std::atomic<int> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\kni-stalled-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial.fetch_add(1));
    path_ = ToNativePath(std::filesystem::path(name));
    for (int i = 0; i < clients; ++i) {
      HANDLE server = ::CreateNamedPipeW(
          name.c_str(), PIPE_ACCESS_DUPLEX,
          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
          PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, nullptr);
      EXPECT_NE(server, INVALID_HANDLE_VALUE) << ::GetLastError();
      servers_.push_back(server);
    }
#else
    static_cast<void>(clients);
    const auto fifo = dir_ / "fifo";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Read-write, so that neither this open nor the library's waits and the
    // FIFO always has a writer.
    writer_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(writer_, 0) << std::strerror(errno);
    path_ = ToNativePath(fifo);
#endif
  }

  ~StalledTarget() {
#ifdef _WIN32
    for (HANDLE server : servers_) {
      if (server != INVALID_HANDLE_VALUE) ::CloseHandle(server);
    }
#else
    if (writer_ >= 0) ::close(writer_);
#endif
  }
  StalledTarget(const StalledTarget&) = delete;
  StalledTarget& operator=(const StalledTarget&) = delete;

  const NativePath& path() const { return path_; }

  // Gives every client `bytes` bytes to read, so that waiting reads finish.
  void Write(size_t bytes) const {
    const std::vector<char> data(bytes, 'k');
#ifdef _WIN32
    for (HANDLE server : servers_) {
      DWORD written = 0;
      EXPECT_TRUE(::WriteFile(server, data.data(), static_cast<DWORD>(bytes),
                              &written, nullptr))
          << ::GetLastError();
    }
#else
    EXPECT_EQ(::write(writer_, data.data(), bytes),
              static_cast<ssize_t>(bytes));
#endif
  }

 private:
  NativePath path_;
#ifdef _WIN32
  static constexpr DWORD kPipeBuffer = 1 << 16;
  std::vector<HANDLE> servers_;
#else
  ScratchDir dir_;
  int writer_ = -1;
#endif
};

}  // namespace kni::testing

#endif  // KNI_TESTS_SUPPORT_STALLED_TARGET_H_
