// The arithmetic of a worker's set-up: how much of the offset ring it owns,
// how deep its queue is, which I/O loop it runs and how it opens the target.
// Every function is pure and thread-safe.
#ifndef KNI_WORKER_PLAN_H_
#define KNI_WORKER_PLAN_H_

#include <cstdint>

namespace kni {

// The offset-ring entries worker i of w owns, out of q: `count` entries,
// first, first + stride, and so on.
struct RingShare {
  uint64_t first;
  uint64_t stride;
  uint64_t count;
};

// partition_mode 1 gives each worker one contiguous chunk of ceil(q / w)
// entries (the last ones may get fewer, or none); any other mode interleaves
// the workers entry by entry.
RingShare PartitionRing(uint64_t q, uint32_t w, uint32_t i,
                        uint32_t partition_mode);

// PartitionRing's count alone.
uint64_t OffsetShare(uint64_t q, uint32_t w, uint32_t i,
                     uint32_t partition_mode);

// ceil(value / parts) without overflow, for any value (parts >= 1): the
// length of a contiguous chunk, and a worker's part of a byte target or cap.
// 0 stays 0.
uint64_t CeilingDivide(uint64_t value, uint64_t parts);

// How many of the w workers get a non-empty share of q entries: all of them
// when strided (the run never has more workers than entries), fewer in
// contiguous mode when the chunks run out early (q 65, w 64: 33). A run's
// byte target and byte cap are divided over these workers only.
uint32_t WorkersWithAShare(uint64_t q, uint32_t w, uint32_t partition_mode);

// The number of io slots a worker keeps: queue_depth, limited to its share,
// and never less than 1.
uint32_t EffectiveQueueDepth(uint32_t queue_depth, uint64_t share);

// True when the worker runs the synchronous queue-depth-1 loop, which has no
// completion port: a single worker with one slot on a real file.
bool UsesQueueDepthOnePath(uint32_t effective_queue_depth,
                           uint32_t worker_count, bool null_target);

// The OpenFile flag word for the configuration's flags: always overlapped
// with normal attributes, plus no-buffering for direct I/O, write-through,
// and the sequential-scan hint or else the random-access hint.
uint32_t FileFlagWord(uint32_t flags);

// The OpenFile access mask: read and write for a write run (io_mode 1), read
// otherwise.
uint32_t DesiredAccess(uint32_t io_mode);

// The most completions one dequeue takes: completion_batch, with 0 meaning
// the effective queue depth, and never more than that depth.
uint32_t EffectiveDequeueLimit(uint32_t completion_batch,
                               uint32_t effective_queue_depth);

}  // namespace kni

#endif  // KNI_WORKER_PLAN_H_
