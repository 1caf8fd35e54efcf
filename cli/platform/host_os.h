// The host's process-wide needs from the operating system, behind small
// functions so that the rest of the host stays free of platform code. With
// host_files.h (files and devices), signals.h (the signal watcher),
// system_info.h (machine and file-system facts) and target.h (target
// inspection and the scratch file) it is the host's platform interface;
// each platform implements all of it in its own folder
// (cli/platform/linux/, cli/platform/windows/). All functions are
// thread-safe.
#ifndef KORVANE_CLI_PLATFORM_HOST_OS_H_
#define KORVANE_CLI_PLATFORM_HOST_OS_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace kni::cli::os {

// Readies the process at the start of main, before any thread exists: turns
// termination requests into cancel requests for the signal watcher, and
// makes a closed pipe an output error rather than the end of the program.
void PrepareProcess();

// Whether stream is an interactive terminal, where a progress line can be
// redrawn in place.
bool IsTerminal(std::FILE* stream);

// Opens the file at path (UTF-8) for writing in binary, as fopen(path,
// "wb") does; nullptr with errno set when it cannot.
std::FILE* OpenForWriting(const std::string& path);

// The system's description of one of its error codes (errno on Linux,
// GetLastError on Windows), as the library reports them in os_error.
std::string ErrorMessage(uint32_t code);

}  // namespace kni::cli::os

#endif  // KORVANE_CLI_PLATFORM_HOST_OS_H_
