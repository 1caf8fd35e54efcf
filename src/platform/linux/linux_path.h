// The Linux backend's path encoder: the engine's UTF-16 paths become the
// UTF-8 names the kernel takes. Pure functions, safe from any thread.
#ifndef KNI_PLATFORM_LINUX_LINUX_PATH_H_
#define KNI_PLATFORM_LINUX_LINUX_PATH_H_

#include <cstddef>

#include "platform/os.h"

namespace kni::KNI_OS_BACKEND_NAMESPACE::internal {

// Byte length of the UTF-8 form of a NUL-terminated UTF-16 path, without the
// NUL. Returns 0, -EILSEQ for a lone surrogate or -ENAMETOOLONG as soon as the
// length passes `limit`, without reading further.
int Utf8PathLength(const PathChar* path, size_t limit, size_t* length);

// Writes the UTF-8 form of a path that Utf8PathLength accepted, with a NUL.
void EncodeUtf8Path(const PathChar* path, char* out);

}  // namespace kni::KNI_OS_BACKEND_NAMESPACE::internal

#endif  // KNI_PLATFORM_LINUX_LINUX_PATH_H_
