// Measuring how long a call took, for tests that bound a wait.
#ifndef KNI_TESTS_SUPPORT_ELAPSED_H_
#define KNI_TESTS_SUPPORT_ELAPSED_H_

#include <chrono>
#include <cstdint>

namespace kni::testing {

using SteadyClock = std::chrono::steady_clock;

inline int64_t MillisecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SteadyClock::now() - start)
      .count();
}

}  // namespace kni::testing

#endif  // KNI_TESTS_SUPPORT_ELAPSED_H_
