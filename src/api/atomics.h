// Sequentially consistent atomic access to plain fields of engine records.
//
// The records keep their fields as plain integers so that their layout is
// exactly what they describe; every shared access goes through Atomic().
#ifndef KNI_API_ATOMICS_H_
#define KNI_API_ATOMICS_H_

#include <atomic>

namespace kni {

template <typename T>
inline std::atomic_ref<T> Atomic(T& field) {
  return std::atomic_ref<T>(field);
}

// Lowers `field` to `value` when it is 0 or greater than `value` (signed).
inline void AtomicLowerNonZero(int64_t& field, int64_t value) {
  std::atomic_ref<int64_t> ref(field);
  int64_t current = ref.load();
  while (current == 0 || value < current) {
    if (ref.compare_exchange_weak(current, value)) return;
  }
}

// Raises `field` to `value` when `value` is greater (signed).
inline void AtomicRaise(int64_t& field, int64_t value) {
  std::atomic_ref<int64_t> ref(field);
  int64_t current = ref.load();
  while (value > current) {
    if (ref.compare_exchange_weak(current, value)) return;
  }
}

}  // namespace kni

#endif  // KNI_API_ATOMICS_H_
