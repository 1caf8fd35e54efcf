// The `korvane` command-line host on Windows. The arguments arrive as UTF-16
// (wmain), so that no path is squeezed through the ANSI code page, and reach
// the shared program as UTF-8.
#include <cstdio>
#include <string>
#include <vector>

#include "app.h"
#include "windows_text.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::optional<std::string> arg = kni::cli::os::WideToUtf8(argv[i]);
    if (!arg) {
      std::fprintf(stderr,
                   "korvane: error: argument %d holds an unpaired UTF-16 "
                   "surrogate, which no file name given to korvane can hold\n",
                   i);
      return kni::cli::kExitUsage;
    }
    args.push_back(std::move(*arg));
  }
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return kni::cli::Main(argc, pointers.data());
}
