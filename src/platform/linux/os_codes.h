// Codes the engine compares, for the Linux backend: errno values, distinct
// from each other, so that every code the library reports is an errno.
#ifndef KNI_PLATFORM_LINUX_OS_CODES_H_
#define KNI_PLATFORM_LINUX_OS_CODES_H_

#include <cerrno>
#include <cstdint>

namespace kni::os {

inline constexpr uint32_t kErrorIoPending = EINPROGRESS;
inline constexpr uint32_t kErrorOperationAborted = ECANCELED;
inline constexpr uint32_t kWaitTimeout = ETIME;

}  // namespace kni::os

#endif  // KNI_PLATFORM_LINUX_OS_CODES_H_
