// The host's process-wide needs on Windows: the console and the system's
// error texts.
#include "platform/host_os.h"

#include <fmt/format.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "signals.h"
#include "windows_text.h"

namespace kni::cli::os {
namespace {

HANDLE StreamHandle(std::FILE* stream) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// The console's output code page as it was before korvane set UTF-8, given
// back at exit so that the shell finds its console as it left it.
UINT saved_output_code_page = 0;

void RestoreOutputCodePage() { ::SetConsoleOutputCP(saved_output_code_page); }

}  // namespace

void PrepareProcess() {
  BlockTerminationSignals();
  // The host writes UTF-8 (paths, "µs"); a console shows it as such only in
  // its UTF-8 code page.
  const UINT code_page = ::GetConsoleOutputCP();
  if (code_page != 0 && code_page != CP_UTF8 &&
      ::SetConsoleOutputCP(CP_UTF8) != FALSE) {
    saved_output_code_page = code_page;
    std::atexit(RestoreOutputCodePage);
  }
  // The progress line redraws itself with the terminal's escape sequences,
  // which a Windows console follows once asked to.
  const HANDLE error = StreamHandle(stderr);
  DWORD mode = 0;
  if (::GetConsoleMode(error, &mode) != FALSE) {
    ::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

bool IsTerminal(std::FILE* stream) {
  DWORD mode = 0;
  return ::GetConsoleMode(StreamHandle(stream), &mode) != FALSE;
}

std::FILE* OpenForWriting(const std::string& path) {
  // By the UTF-16 name: fopen would squeeze it through the ANSI code page.
  const std::optional<std::wstring> wide = Utf8ToWide(path);
  if (!wide) {
    errno = EINVAL;
    return nullptr;
  }
  return _wfopen(wide->c_str(), L"wb");
}

std::string ErrorMessage(uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    text = WideToUtf8(std::wstring_view(buffer, length)).value_or("");
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  // The system's texts end in a full stop and a line break.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                           text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "unknown error" : text;
}

}  // namespace kni::cli::os
