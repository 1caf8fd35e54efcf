/*
 * Converts a zero-terminated UTF-16 path to UTF-8 in two passes. Utf8PathLength rejects unpaired
 * surrogates and counts the bytes against a limit; EncodeUtf8Path then writes them. The encoder
 * checks nothing, so it needs a path the first pass accepted and a buffer of that length plus one
 * byte for the terminator.
 */
#include <cerrno>
#include <cstdint>

#include "platform/linux/linux_path.h"

namespace kni::KNI_OS_BACKEND_NAMESPACE::internal {

int Utf8PathLength(const PathChar* path, size_t limit, size_t* length) {
  size_t bytes = 0;
  for (size_t i = 0; path[i] != 0; ++i) {
    const uint32_t unit = path[i];
    if (unit < 0x80) {
      bytes += 1;
    } else if (unit < 0x800) {
      bytes += 2;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      const uint32_t next = path[i + 1];  // At worst the terminator.
      if (next < 0xDC00 || next > 0xDFFF) return -EILSEQ;
      bytes += 4;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return -EILSEQ;
    } else {
      bytes += 3;
    }
    // Tested after each character, so an overlong path stops early. The limit does not count the
    // terminator.
    if (bytes > limit) return -ENAMETOOLONG;
  }
  *length = bytes;
  return 0;
}

void EncodeUtf8Path(const PathChar* path, char* out) {
  for (size_t i = 0; path[i] != 0; ++i) {
    uint32_t code = path[i];
    if (code >= 0xD800 && code <= 0xDBFF) {
      // Units D83D DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600, written as four bytes.
      code =
          0x10000 + ((code - 0xD800) << 10) + (uint32_t{path[i + 1]} - 0xDC00);
      ++i;
    }
    if (code < 0x80) {
      *out++ = static_cast<char>(code);
    } else if (code < 0x800) {
      *out++ = static_cast<char>(0xC0 | (code >> 6));
      *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (code >> 12));
      *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (code >> 18));
      *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  *out = '\0';
}

}  // namespace kni::KNI_OS_BACKEND_NAMESPACE::internal
