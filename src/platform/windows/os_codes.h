// Codes the engine compares, for the Windows backend: the Win32 values of
// ERROR_IO_PENDING, ERROR_OPERATION_ABORTED and WAIT_TIMEOUT.
#ifndef KNI_PLATFORM_WINDOWS_OS_CODES_H_
#define KNI_PLATFORM_WINDOWS_OS_CODES_H_

#include <cstdint>

namespace kni::os {

inline constexpr uint32_t kErrorIoPending = 997;
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kWaitTimeout = 258;

}  // namespace kni::os

#endif  // KNI_PLATFORM_WINDOWS_OS_CODES_H_
