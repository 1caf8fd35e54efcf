// bench_host_refused: runs the bench_host beside it with io_uring refused, as
// the default seccomp profile of a container runtime refuses it, so that
// bench/run.sh can measure the library's fallback against fio's libaio and
// psync engines.
//
// Usage: bench_host_refused [bench_host options]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/linux_refusal.h"

int main(int argc, char** argv) {
  static_cast<void>(argc);
  if (!kni::testing::RefuseIoUring(EPERM)) {
    std::fprintf(stderr, "bench_host_refused: cannot install the filter: %s\n",
                 std::strerror(errno));
    return 1;
  }
  const std::string host =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
       "bench_host")
          .string();
  argv[0] = const_cast<char*>(host.c_str());
  ::execv(host.c_str(), argv);
  std::fprintf(stderr, "bench_host_refused: cannot run %s: %s\n", host.c_str(),
               std::strerror(errno));
  return 1;
}
