/*
 * Converts text between UTF-8 and UTF-16, refusing malformed input instead of putting substitute
 * characters in its place.
 */
#include "windows_text.h"

#include <windows.h>

#include "target.h"

namespace kni::cli::os {

std::optional<std::string> WideToUtf8(std::wstring_view text) {
  // The system call treats a zero length as an error, which would make empty text look invalid.
  if (text.empty()) return std::string();
  const int length = static_cast<int>(text.size());
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length,
                            nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length,
                        out.data(), bytes, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> Utf8ToWide(std::string_view text) {
  // One decoder for the whole host: the library's path goes through the same
  // conversion.
  const std::optional<std::u16string> wide = Utf8ToUtf16(text);
  if (!wide) return std::nullopt;
  // wchar_t holds 16 bits on Windows, so each unit is copied unchanged.
  return std::wstring(wide->begin(), wide->end());
}

}  // namespace kni::cli::os
