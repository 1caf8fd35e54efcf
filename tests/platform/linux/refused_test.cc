// When io_uring is refused (a container's seccomp profile, or
// kernel.io_uring_disabled), the calls that need it fail with the refusal's
// errno through their normal failure path; everything else keeps working.
// Each case runs in a child process with a seccomp filter that refuses
// io_uring_setup.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/os.h"
#include "support/files.h"

namespace kni {
namespace {

bool RefuseIoUring(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO |
                   (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs in the child: returns the number of failed checks, after printing
// each to stderr.
int CheckUnderRefusal(const std::filesystem::path& data, int error) {
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s (last error %u)\n", what,
                   os::LastError());
      ++failures;
    }
  };
  if (!RefuseIoUring(error)) {
    std::fprintf(stderr, "cannot install the seccomp filter\n");
    return 100;
  }
  // A port without a file needs no ring.
  os::Port* null_port = os::CreatePort(nullptr);
  check(null_port != nullptr, "port without a file");
  os::Overlapped posted = {};
  os::CompletionEntry entry = {};
  uint32_t removed = 0;
  check(os::PostCompletion(null_port, 9, &posted), "post");
  check(os::DequeueCompletions(null_port, &entry, 1, &removed, 1000) &&
            entry.overlapped == &posted && entry.bytes_transferred == 9,
        "dequeue of the posted packet");
  os::ClosePort(null_port);

  // The open succeeds; what needs a ring fails with the refusal's code.
  os::File* file =
      os::OpenFile(testing::ToNativePath(data).c_str(), os::kGenericRead, 3,
                   os::kOpenExisting, 0x50000080u);
  check(file != nullptr, "open");
  if (file == nullptr) return failures + 1;
  int64_t size = 0;
  check(os::GetFileSize(file, &size) && size == 4096, "size query");
  uint8_t buffer[64];
  os::Overlapped overlapped = {};
  check(!os::ReadFile(file, buffer, sizeof(buffer), &overlapped) &&
            os::LastError() == static_cast<uint32_t>(error),
        "port-less read fails with the refusal's code");
  check(os::CreatePort(file) == nullptr &&
            os::LastError() == static_cast<uint32_t>(error),
        "port for the file fails with the refusal's code");
  check(!os::CancelIo(file), "cancel finds nothing");
  os::CloseFile(file);
  return failures;
}

TEST(PlatformLinuxRefused, IoUringRefusalIsReportedNotFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::ScratchDir dir;
  const auto data = dir / "data.bin";
  testing::MakeFile(data, 4096);
  for (const int error : {EPERM, ENOSYS}) {
    SCOPED_TRACE(error);
    EXPECT_EXIT(std::_Exit(CheckUnderRefusal(data, error)),
                ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kni
