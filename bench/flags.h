// Command-line handling shared by the bench programs.
#ifndef KNI_BENCH_FLAGS_H_
#define KNI_BENCH_FLAGS_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace bench {

// Prints "program: message" and exits with status 2.
[[noreturn]] inline void Fail(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  std::exit(2);
}

// Calls on_flag(flag, value) for every flag of the command line, in order;
// value() takes the argument after the flag, and fails when there is none.
template <typename OnFlag>
void ForEachFlag(const char* program, int argc, char** argv, OnFlag on_flag) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag(argv[i]);
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Fail(program, "missing value for " + std::string(flag));
      }
      return argv[++i];
    };
    on_flag(flag, value);
  }
}

}  // namespace bench

#endif  // KNI_BENCH_FLAGS_H_
