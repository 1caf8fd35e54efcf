// Write payloads: the content each io slot's data buffer receives once,
// before the run starts.
#ifndef KNI_WORKER_PAYLOAD_H_
#define KNI_WORKER_PAYLOAD_H_

#include <cstdint>

namespace kni {

// Fills the n bytes at `buffer` with slot `slot_index`'s payload for worker
// `worker_index`. A write run (io_mode 1) with a non-zero entropy_ppm gets a
// pseudo-random prefix of entropy_ppm millionths of the block, rounded down
// to a multiple of 64 bytes, followed by one 64-byte pseudo-random pattern
// repeated to the end; at 999,000 ppm and above the whole block is random.
// Every other run gets zeros. The bytes are a pure function of the arguments.
// Thread-safe: it touches nothing but `buffer`.
void FillPayload(uint8_t* buffer, uint32_t n, uint32_t io_mode,
                 uint32_t entropy_ppm, uint64_t seed, uint32_t worker_index,
                 uint32_t slot_index);

}  // namespace kni

#endif  // KNI_WORKER_PAYLOAD_H_
