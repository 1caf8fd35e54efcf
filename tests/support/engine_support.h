// Shared fixtures for engine tests: a valid configuration, a stand-in path
// and a context that is destroyed with the test.
#ifndef KNI_TESTS_SUPPORT_ENGINE_SUPPORT_H_
#define KNI_TESTS_SUPPORT_ENGINE_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "korvane_native_io.h"

namespace kni::testing {

// A path that is never opened: every test using it runs on the null target
// or fails before any worker opens anything.
inline const korvane_native_path_char kUnusedPath[] = {'u', 'n', 'u', 's',
                                                       'e', 'd', 0};

// Reads of 4 KiB, queue depth 4, one worker, strided, on the null target.
inline korvane_native_config NullTargetConfig() {
  korvane_native_config config;
  std::memset(&config, 0, sizeof(config));
  config.struct_size = KORVANE_NATIVE_CONFIG_SIZE;
  config.api_version = KORVANE_NATIVE_API_VERSION;
  config.flags = KORVANE_FLAG_NATIVE_NULL_TARGET;
  config.block_size = 4096;
  config.queue_depth = 4;
  config.worker_count = 1;
  return config;
}

inline korvane_native_result FreshResult() {
  korvane_native_result result;
  std::memset(&result, 0, sizeof(result));
  result.struct_size = KORVANE_NATIVE_RESULT_SIZE;
  return result;
}

inline std::vector<uint64_t> Ring(uint64_t count, uint64_t stride = 4096) {
  std::vector<uint64_t> ring(count);
  for (uint64_t i = 0; i < count; ++i) ring[i] = i * stride;
  return ring;
}

// Fills every byte of the records with `byte`, so that a test can tell which
// records a run wrote.
inline void FillRecords(std::vector<korvane_native_worker_result>* records,
                        uint8_t byte) {
  std::memset(records->data(), byte,
              records->size() * sizeof(korvane_native_worker_result));
}

// True while the record still holds nothing but `byte`.
inline bool RecordIsFilled(const korvane_native_worker_result& record,
                           uint8_t byte) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  for (size_t k = 0; k < sizeof(record); ++k) {
    if (bytes[k] != byte) return false;
  }
  return true;
}

// Owns one context for the length of a test.
class ContextHolder {
 public:
  ContextHolder() : context_(korvane_native_create_context()) {}
  ~ContextHolder() {
    if (context_ != nullptr) {
      EXPECT_EQ(korvane_native_destroy_context(context_), KORVANE_NATIVE_OK);
    }
  }
  ContextHolder(const ContextHolder&) = delete;
  ContextHolder& operator=(const ContextHolder&) = delete;
  korvane_native_context* get() const { return context_; }

 private:
  korvane_native_context* context_;
};

}  // namespace kni::testing

#endif  // KNI_TESTS_SUPPORT_ENGINE_SUPPORT_H_
