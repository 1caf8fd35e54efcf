// Text between the host's UTF-8 and the UTF-16 of the Windows interfaces.
// Thread-safe.
#ifndef KORVANE_CLI_PLATFORM_WINDOWS_WINDOWS_TEXT_H_
#define KORVANE_CLI_PLATFORM_WINDOWS_WINDOWS_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace kni::cli::os {

// Nothing for UTF-16 that holds an unpaired surrogate, which no UTF-8 text
// can stand for.
std::optional<std::string> WideToUtf8(std::wstring_view text);

// Nothing for text that is not valid UTF-8.
std::optional<std::wstring> Utf8ToWide(std::string_view text);

}  // namespace kni::cli::os

#endif  // KORVANE_CLI_PLATFORM_WINDOWS_WINDOWS_TEXT_H_
