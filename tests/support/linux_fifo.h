// A FIFO in a scratch directory that the test holds open for writing, so that
// a read from it waits until the test writes or the read is cancelled.
// Linux only.
#ifndef KNI_TESTS_SUPPORT_LINUX_FIFO_H_
#define KNI_TESTS_SUPPORT_LINUX_FIFO_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

namespace kni::testing {

// Thread-safety: Write may be called from any thread.
class HeldFifo {
 public:
  explicit HeldFifo(std::filesystem::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << std::strerror(errno);
    // Read-write, so that this open does not wait for a reader and the FIFO
    // always has a writer.
    writer_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(writer_, 0) << std::strerror(errno);
  }
  ~HeldFifo() {
    if (writer_ >= 0) ::close(writer_);
    ::unlink(path_.c_str());
  }
  HeldFifo(const HeldFifo&) = delete;
  HeldFifo& operator=(const HeldFifo&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void Write(std::string_view bytes) const {
    EXPECT_EQ(::write(writer_, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  std::filesystem::path path_;
  int writer_ = -1;
};

}  // namespace kni::testing

#endif  // KNI_TESTS_SUPPORT_LINUX_FIFO_H_
