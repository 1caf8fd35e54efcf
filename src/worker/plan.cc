/*
 * Works out a worker's share of the offset ring, its queue depth, its I/O loop and its
 * file-opening flags from the configuration. The share comes first, since it limits the depth,
 * which in turn limits the dequeue batch and helps choose the loop.
 */
#include "worker/plan.h"

#include "platform/os.h"

namespace kni {

RingShare PartitionRing(uint64_t q, uint32_t w, uint32_t i,
                        uint32_t partition_mode) {
  if (partition_mode == 1) {
    // For q 5 and w 4 the chunk is 2: starts are 0, 2, 4 and 5, counts 2, 2, 1 and 0.
    const uint64_t chunk = CeilingDivide(q, w);
    // i * chunk stays below q + w, and above q only when q < w * w, so it
    // never wraps.
    const uint64_t start = q < i * chunk ? q : i * chunk;
    return {start, 1, q - start < chunk ? q - start : chunk};
  }
  // The i < q test keeps the unsigned subtraction from wrapping. For q 10, w 4 and i 1, (10 - 1 -
  // 1) / 4 + 1 gives 3 entries: 1, 5 and 9.
  return {i, w, i < q ? (q - i - 1) / w + 1 : 0};
}

uint64_t OffsetShare(uint64_t q, uint32_t w, uint32_t i,
                     uint32_t partition_mode) {
  return PartitionRing(q, w, i, partition_mode).count;
}

uint64_t CeilingDivide(uint64_t value, uint64_t parts) {
  // Zero returns before the division, so WorkersWithAShare may pass parts 0 for an empty ring.
  return value == 0 ? 0 : (value - 1) / parts + 1;
}

uint32_t WorkersWithAShare(uint64_t q, uint32_t w, uint32_t partition_mode) {
  const uint64_t workers =
      partition_mode == 1 ? CeilingDivide(q, CeilingDivide(q, w)) : q;
  return workers < w ? static_cast<uint32_t>(workers) : w;
}

uint32_t EffectiveQueueDepth(uint32_t queue_depth, uint64_t share) {
  const uint64_t m = queue_depth < share ? queue_depth : share;
  return m >= 2 ? uint32_t(m) : 1;
}

bool UsesQueueDepthOnePath(uint32_t effective_queue_depth,
                           uint32_t worker_count, bool null_target) {
  return effective_queue_depth < 2 && worker_count == 1 && !null_target;
}

uint32_t FileFlagWord(uint32_t flags) {
  // The queue-depth-1 loop also waits through an OVERLAPPED, so the flag is set for both loops.
  uint32_t word = os::kFileAttributeNormal | os::kFileFlagOverlapped;
  if (flags & KORVANE_FLAG_NATIVE_DIRECT_IO) word |= os::kFileFlagNoBuffering;
  if (flags & KORVANE_FLAG_NATIVE_WRITE_THROUGH) {
    word |= os::kFileFlagWriteThrough;
  }
  word |= (flags & KORVANE_FLAG_NATIVE_SEQUENTIAL_HINT)
              ? os::kFileFlagSequentialScan
              : os::kFileFlagRandomAccess;
  return word;
}

uint32_t DesiredAccess(uint32_t io_mode) {
  return io_mode == 1 ? os::kGenericRead | os::kGenericWrite : os::kGenericRead;
}

uint32_t EffectiveDequeueLimit(uint32_t completion_batch,
                               uint32_t effective_queue_depth) {
  const uint32_t batch =
      completion_batch != 0 ? completion_batch : effective_queue_depth;
  return batch < effective_queue_depth ? batch : effective_queue_depth;
}

}  // namespace kni
