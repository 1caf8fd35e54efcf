#include "platform/host_os.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "signals.h"

namespace kni::cli::os {

void PrepareProcess() {
  // Before any thread exists, so that every thread inherits the mask.
  BlockTerminationSignals();
  std::signal(SIGPIPE, SIG_IGN);
}

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

std::FILE* OpenForWriting(const std::string& path) {
  return std::fopen(path.c_str(), "wb");
}

std::string ErrorMessage(uint32_t code) {
  return std::strerror(static_cast<int>(code));
}

}  // namespace kni::cli::os
