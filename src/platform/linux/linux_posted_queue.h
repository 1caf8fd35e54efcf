// A port's posted-packet queue: completion packets that never reach the
// kernel. Bounded, lock-free, with any number of posters and one taker (the
// port's owner); a taker that finds it empty sleeps on a futex, which a
// poster wakes. Thread-safety: PostPacket may run on any number of threads
// at once; the other functions belong to the taker.
#ifndef KNI_PLATFORM_LINUX_LINUX_POSTED_QUEUE_H_
#define KNI_PLATFORM_LINUX_LINUX_POSTED_QUEUE_H_

#include <atomic>
#include <cstdint>

#include "platform/os.h"

namespace kni::KNI_OS_BACKEND_NAMESPACE::internal {

// One slot of the queue. `sequence` tells whose turn the slot is: position +
// 1 once a packet is stored for `position`, position + capacity once it has
// been taken.
struct PostedCell {
  std::atomic<uint64_t> sequence;
  Overlapped* overlapped;
  uint32_t bytes;
  uint32_t code;
};

inline constexpr uint32_t kPostedCapacity = 2048;

// Lives in zeroed memory; InitPostedQueue readies it.
struct PostedQueue {
  alignas(64) std::atomic<uint64_t> post_position;
  // 1 while the taker sleeps on the futex; posters clear it and wake it.
  std::atomic<uint32_t> sleeping;
  alignas(64) uint64_t take_position;
  PostedCell cells[kPostedCapacity];
};

void InitPostedQueue(PostedQueue* queue);

// Queues one packet with this byte count, Overlapped and completion code and
// wakes a sleeping taker; false with EAGAIN when kPostedCapacity packets are
// waiting already.
bool PostPacket(PostedQueue* queue, uint32_t bytes, Overlapped* overlapped,
                uint32_t code);

// Takes up to `count` packets into `entries` (key 0); returns how many.
uint32_t TakePostedPackets(PostedQueue* queue, CompletionEntry* entries,
                           uint32_t count);

// Sleeps until a packet is posted or the CLOCK_MONOTONIC deadline (-1: none)
// passes.
void SleepUntilPosted(PostedQueue* queue, int64_t deadline_ns);

}  // namespace kni::KNI_OS_BACKEND_NAMESPACE::internal

#endif  // KNI_PLATFORM_LINUX_LINUX_POSTED_QUEUE_H_
