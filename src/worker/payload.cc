#include "worker/payload.h"

#include <bit>
#include <cstring>

namespace kni {
namespace {

constexpr uint32_t kPatternBytes = 64;
// At this entropy and above the block is random from end to end.
constexpr uint32_t kFullyRandomPpm = 999'000;

// One xorshift64 step (shifts 13, 7, 17); returns the new state.
inline uint64_t Draw(uint64_t& state) {
  uint64_t s = state;
  if (s == 0) s = 0x9E3779B97F4A7C15ull;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  state = s;
  return s;
}

// Writes the lowest `count` bytes of `value` (at most 8), least significant
// first.
inline void StoreLittleEndian(uint8_t* out, uint64_t value, uint32_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &value, count);
  } else {
    for (uint32_t b = 0; b < count; ++b) out[b] = uint8_t(value >> (8 * b));
  }
}

}  // namespace

void FillPayload(uint8_t* buffer, uint32_t n, uint32_t io_mode,
                 uint32_t entropy_ppm, uint64_t seed, uint32_t worker_index,
                 uint32_t slot_index) {
  if (io_mode != 1 || entropy_ppm == 0) {
    std::memset(buffer, 0, n);
    return;
  }
  uint64_t state = seed + slot_index + 1009ull * worker_index;
  if (state == 0) state = 1;

  const bool fully_random = entropy_ppm >= kFullyRandomPpm;
  const uint32_t prefix =
      fully_random ? n
                   : uint32_t(uint64_t(entropy_ppm) * n / 1'000'000) &
                         ~(kPatternBytes - 1);

  uint32_t j = 0;
  for (; j + 8 <= prefix; j += 8) StoreLittleEndian(buffer + j, Draw(state), 8);
  if (j < prefix) StoreLittleEndian(buffer + j, Draw(state), prefix - j);
  if (fully_random) return;

  // The pattern continues the slot's stream, so every slot has its own.
  uint8_t pattern[kPatternBytes];
  for (uint32_t k = 0; k < kPatternBytes; k += 8) {
    StoreLittleEndian(pattern + k, Draw(state), 8);
  }
  // Lay down one copy, then keep doubling the filled stretch: it always
  // holds whole copies, so the repetition stays aligned to the prefix end.
  uint8_t* tail = buffer + prefix;
  const uint32_t tail_size = n - prefix;
  uint32_t filled = tail_size < kPatternBytes ? tail_size : kPatternBytes;
  std::memcpy(tail, pattern, filled);
  while (filled < tail_size) {
    const uint32_t left = tail_size - filled;
    const uint32_t chunk = left < filled ? left : filled;
    std::memcpy(tail + filled, tail, chunk);
    filled += chunk;
  }
}

}  // namespace kni
