// Message texts of at most 255 characters and a NUL, as results carry them.
#ifndef KNI_RUN_MESSAGE_H_
#define KNI_RUN_MESSAGE_H_

#include <cstdint>

#include "korvane_native_io.h"

namespace kni {

// Copies `source` into `destination` (KORVANE_NATIVE_MESSAGE_CAPACITY bytes),
// stopping at its NUL or after 255 bytes, then terminates the copy. A null
// source leaves an empty message.
inline void CopyMessage(char* destination, const char* source) {
  uint32_t length = 0;
  if (source != nullptr) {
    while (length < KORVANE_NATIVE_MESSAGE_CAPACITY - 1 &&
           source[length] != '\0') {
      destination[length] = source[length];
      ++length;
    }
  }
  destination[length] = '\0';
}

}  // namespace kni

#endif  // KNI_RUN_MESSAGE_H_
