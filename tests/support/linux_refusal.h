// Refusing io_uring the way a container's seccomp profile does, for tests of
// the Linux backend's fallback. Linux only.
//
// kni_tests_refused runs the whole kni_tests suite with io_uring refused: it
// sets kKnobVariable, and the program installs the filter before main (see
// tests/platform/linux/refusal_test.cc), so that every thread and every child
// of the test process is refused io_uring_setup.
#ifndef KNI_TESTS_SUPPORT_LINUX_REFUSAL_H_
#define KNI_TESTS_SUPPORT_LINUX_REFUSAL_H_

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdlib>
#include <iterator>

namespace kni::testing {

// Its value, an errno number, is what io_uring_setup fails with.
inline constexpr const char* kKnobVariable = "KNI_TEST_REFUSE_IO_URING";

// Makes io_uring_setup fail with `error` in this thread and every thread and
// process it starts from now on. Returns false when the filter could not be
// installed.
inline bool RefuseIoUring(int error) {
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

// Whether this test program runs with io_uring refused throughout.
inline bool IoUringRefusedThroughout() {
  return std::getenv(kKnobVariable) != nullptr;
}

}  // namespace kni::testing

#endif  // KNI_TESTS_SUPPORT_LINUX_REFUSAL_H_
