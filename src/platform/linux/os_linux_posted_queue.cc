/*
 * A bounded lock-free ring carries packets from many posting threads to a single consumer. A
 * cell's sequence says whose turn it is: equal to the position, it is free to fill; one more, it
 * is ready to take. PostPacket claims, fills and publishes a cell, and TakePostedPackets frees it
 * for the next lap. InitPostedQueue must run before either.
 */
#include <cerrno>

#include "platform/linux/linux_internal.h"
#include "platform/linux/linux_posted_queue.h"

namespace kni::KNI_OS_BACKEND_NAMESPACE::internal {
namespace {

// Acts as a modulo only while kPostedCapacity is a power of two.
constexpr uint64_t kPostedMask = kPostedCapacity - 1;

bool PostedPacketReady(const PostedQueue* queue) {
  const PostedCell& cell = queue->cells[queue->take_position & kPostedMask];
  return cell.sequence.load(std::memory_order_acquire) ==
         queue->take_position + 1;
}

}  // namespace

void InitPostedQueue(PostedQueue* queue) {
  for (uint32_t i = 0; i < kPostedCapacity; ++i) {
    queue->cells[i].sequence.store(i, std::memory_order_relaxed);
  }
}

bool PostPacket(PostedQueue* queue, uint32_t bytes, Overlapped* overlapped,
                uint32_t code) {
  uint64_t position = queue->post_position.load(std::memory_order_relaxed);
  PostedCell* cell = nullptr;
  for (;;) {
    cell = &queue->cells[position & kPostedMask];
    const uint64_t sequence = cell->sequence.load(std::memory_order_acquire);
    const auto lag = static_cast<int64_t>(sequence - position);
    if (lag == 0) {
      // A failed exchange reloads position, so the next round tries the current cell.
      if (queue->post_position.compare_exchange_weak(
              position, position + 1, std::memory_order_relaxed)) {
        break;
      }
    } else if (lag < 0) {
      errno = EAGAIN;  // kPostedCapacity packets are waiting already.
      return false;
    } else {
      position = queue->post_position.load(std::memory_order_relaxed);
    }
  }
  cell->overlapped = overlapped;
  cell->bytes = bytes;
  cell->code = code;
  cell->sequence.store(position + 1, std::memory_order_release);
  // Pairs with the fence in SleepUntilPosted: either this thread sees sleeping set or the consumer
  // sees the packet, so no wake-up is lost.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (queue->sleeping.load(std::memory_order_relaxed) != 0 &&
      queue->sleeping.exchange(0, std::memory_order_seq_cst) != 0) {
    FutexWake(&queue->sleeping, 1);
  }
  return true;
}

uint32_t TakePostedPackets(PostedQueue* queue, CompletionEntry* entries,
                           uint32_t count) {
  uint32_t taken = 0;
  while (taken < count && PostedPacketReady(queue)) {
    PostedCell& cell = queue->cells[queue->take_position & kPostedMask];
    CompletionEntry& entry = entries[taken++];
    entry.completion_key = 0;
    entry.overlapped = cell.overlapped;
    entry.internal = cell.code;
    entry.bytes_transferred = cell.bytes;
    // Released only after the fields are read. With a capacity of 8, taking position 3 would store
    // 11, the next position that maps here.
    cell.sequence.store(queue->take_position + kPostedCapacity,
                        std::memory_order_release);
    ++queue->take_position;
  }
  return taken;
}

void SleepUntilPosted(PostedQueue* queue, int64_t deadline_ns) {
  queue->sleeping.store(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Can return with no packet ready, for instance at the deadline.
  if (!PostedPacketReady(queue)) FutexWait(&queue->sleeping, 1, deadline_ns);
  queue->sleeping.store(0, std::memory_order_relaxed);
}

}  // namespace kni::KNI_OS_BACKEND_NAMESPACE::internal
