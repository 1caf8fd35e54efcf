// Every failure a run can meet, injected through the fault seam, one row
// each: the run's status, code and message, the worker records, that nothing
// is left allocated or open, and that the next run on the same context works.
// Context creation and destroy have their own tests (tests/api and below).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "api/context.h"
#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"
#include "support/engine_support.h"
#include "support/files.h"
#include "support/os_thread.h"
#include "support/run_call.h"
#ifdef __linux__
#include "support/linux_proc.h"
#endif

namespace kni {
namespace {

using fault::Call;
using testing::ContextHolder;
using testing::RunCall;
using testing::ScratchDir;

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kFileBlocks = 16;
constexpr uint8_t kPattern = 0xA5;
// A figure a row leaves unchecked.
constexpr uint64_t kAny = ~0ull;

enum class Target {
  kNull,    // null target, queue depth 4
  kRead,    // file, reads, queue depth 4: the completion-port path
  kWrite,   // file, writes, queue depth 4
  kRandom,  // file, random-offset reads, queue depth 4
  kQd1,     // file, reads, queue depth 1: the queue-depth-1 path
  kQd1End,  // as kQd1, the third read past the end of the file
};

void ShortenFirst(os::CompletionEntry* entries, uint32_t* removed, void*) {
  if (*removed > 0) entries[0].bytes_transferred = 100;
}

void EmptyFirst(os::CompletionEntry* entries, uint32_t* removed, void*) {
  if (*removed > 0) entries[0].bytes_transferred = 0;
}

void ClearFirstOverlapped(os::CompletionEntry* entries, uint32_t* removed,
                          void*) {
  if (*removed > 0) entries[0].overlapped = nullptr;
}

// Only the first dequeue's first entry: the drain's must go through.
void ShortenTheFirstDequeue(os::CompletionEntry* entries, uint32_t* removed,
                            void* seen) {
  if (*removed > 0 && !*static_cast<bool*>(seen)) {
    *static_cast<bool*>(seen) = true;
    entries[0].bytes_transferred = 100;
  }
}

void NegativeSize(int64_t* size, void*) { *size = -1; }

struct Row {
  const char* name;
  Target target;
  // Makes the failure happen; `state` lives as long as the run.
  void (*inject)(bool* state);
  uint32_t status;
  uint64_t os_error;  // kAny: the code of a call that did not fail
  const char* message;
  // False when the failure comes before the workers run and are joined:
  // then every figure of the result is 0 and no worker record is written.
  bool joined;
  uint64_t submitted;  // operations_submitted of the run, or kAny
  bool cancel_requested;
  // Buffers a drain that did not finish must keep: 3 (data, slots, entries).
  int64_t pages_kept;
  bool internal_results = false;  // the host gives no worker-result array
  uint32_t completion_batch = 0;
};

const Row kRows[] = {
    // Set-up: each worker stops before any I/O.
    {"open", Target::kRead, [](bool*) { fault::Fail(Call::kOpenFile, 5); }, 4,
     5, "CreateFileW failed", true, 0, true, 0},
    {"size query", Target::kRandom,
     [](bool*) { fault::Fail(Call::kGetFileSize, 6); }, 5, 6,
     "GetFileSizeEx failed for native random address domain", true, 0, true, 0},
    {"negative size", Target::kRandom,
     [](bool*) { fault::SetFileSizeHook(&NegativeSize, nullptr); }, 5, 0,
     "GetFileSizeEx failed for native random address domain", true, 0, true, 0},
    {"port, file", Target::kRead,
     [](bool*) { fault::Fail(Call::kCreatePort, 24); }, 5, 24,
     "CreateIoCompletionPort failed", true, 0, true, 0},
    {"port, null target", Target::kNull,
     [](bool*) { fault::Fail(Call::kCreatePort, 24); }, 5, 24,
     "CreateIoCompletionPort failed for null target", true, 0, true, 0},
    {"data buffer", Target::kNull,
     [](bool*) { fault::Fail(Call::kAllocatePages, 12, 1); }, 6, 0,
     "Native buffer allocation failed", true, 0, true, 0},
    {"io slots", Target::kQd1,
     [](bool*) { fault::Fail(Call::kAllocatePages, 12, 2); }, 6, 0,
     "Native buffer allocation failed", true, 0, true, 0},
    {"completion entries", Target::kRead,
     [](bool*) { fault::Fail(Call::kAllocatePages, 12, 3); }, 6, 0,
     "Native buffer allocation failed", true, 0, true, 0},
    // Run control, before any worker runs.
    {"internal worker results", Target::kNull,
     [](bool*) { fault::Fail(Call::kAllocatePages, 12, 1); }, 6, 0,
     "Internal worker-result allocation failed", false, 0, false, 0, true},
    {"start event", Target::kNull,
     [](bool*) { fault::Fail(Call::kCreateManualEvent, 1455, 1); }, 8, kAny,
     "CreateEventW failed", false, 0, false, 0},
    {"ready event", Target::kNull,
     [](bool*) { fault::Fail(Call::kCreateManualEvent, 1455, 2); }, 8, 1455,
     "CreateEventW failed", false, 0, false, 0},
    {"worker thread", Target::kNull,
     [](bool*) { fault::Fail(Call::kCreateThread, 11); }, 8, 11,
     "Failed to create native worker threads", false, 0, true, 0},
    // Submissions while the queue fills: the run is cancelled.
    {"read submission", Target::kRead,
     [](bool*) { fault::Fail(Call::kReadFile, 5); }, 5, 5,
     "ReadFile/WriteFile submission failed", true, 0, true, 0},
    {"write submission", Target::kWrite,
     [](bool*) { fault::Fail(Call::kWriteFile, 5); }, 5, 5,
     "ReadFile/WriteFile submission failed", true, 0, true, 0},
    {"null-target post", Target::kNull,
     [](bool*) { fault::Fail(Call::kPostCompletion, 5); }, 5, 5,
     "PostQueuedCompletionStatus failed for null target", true, 0, true, 0},
    // The completion-port loop: only this worker ends.
    {"dequeue", Target::kNull,
     [](bool*) { fault::Fail(Call::kDequeueCompletions, 6); }, 5, 6,
     "GetQueuedCompletionStatusEx failed", true, 4, false, 0},
    {"no OVERLAPPED", Target::kNull,
     [](bool*) { fault::SetDequeueHook(&ClearFirstOverlapped, nullptr); }, 8, 0,
     "Completion packet has no OVERLAPPED pointer", true, 4, false, 0},
    {"null-target size", Target::kNull,
     [](bool*) { fault::SetDequeueHook(&ShortenFirst, nullptr); }, 5, 0,
     "Invalid null-target completion size", true, 4, false, 0},
    {"file completion with an error", Target::kRead,
     [](bool*) {
       fault::SetDequeueHook(&EmptyFirst, nullptr);
       fault::Fail(Call::kGetOverlappedResult, 5);
     },
     5, 5, "Short or failed overlapped completion", true, 4, false, 0},
    {"short file completion", Target::kRead,
     [](bool*) { fault::SetDequeueHook(&ShortenFirst, nullptr); }, 5, 0,
     "Short or failed overlapped completion", true, 4, false, 0},
    // A resubmission after the queue was full: the run is cancelled.
    {"resubmitted post", Target::kNull,
     [](bool*) { fault::Fail(Call::kPostCompletion, 5, 5); }, 5, 5,
     "PostQueuedCompletionStatus failed for null target", true, 4, true, 0},
    {"resubmitted read", Target::kRead,
     [](bool*) { fault::Fail(Call::kReadFile, 5, 5); }, 5, 5,
     "ReadFile/WriteFile submission failed", true, 4, true, 0},
    // Teardown after a loop failure with I/O still in flight (one completion
    // per dequeue, so that three remain).
    {"drain dequeue fails", Target::kNull,
     [](bool* seen) {
       fault::SetDequeueHook(&ShortenTheFirstDequeue, seen);
       fault::Fail(Call::kDequeueCompletions, 6, 2);
     },
     5, 0, "Invalid null-target completion size", true, 4, false, 3, false, 1},
    {"drain times out", Target::kNull,
     [](bool* seen) {
       fault::SetDequeueHook(&ShortenTheFirstDequeue, seen);
       fault::Fail(Call::kDequeueCompletions, os::kWaitTimeout, 2,
                   fault::kForever);
     },
     5, 0, "Invalid null-target completion size", true, 4, false, 3, false, 1},
    // The queue-depth-1 loop: every failure cancels the run.
    {"QD1 submission", Target::kQd1,
     [](bool*) { fault::Fail(Call::kReadFile, 87, 2); }, 5, 87,
     "QD1 ReadFile/WriteFile submission failed", true, 1, true, 0},
    {"QD1 wait", Target::kQd1,
     [](bool*) { fault::Fail(Call::kWaitForOverlappedResult, 23, 2); }, 5, 23,
     // A wait that outlasts its 100 ms slice makes a second call for the
     // same I/O, so the failing one may be the first I/O's.
     "QD1 GetOverlappedResult failed", true, kAny, true, 0},
    {"QD1 short", Target::kQd1End, [](bool*) {}, 5, 0,
     "Short QD1 overlapped completion", true, 3, true, 0},
};

RunCall CallFor(Target target, uint32_t completion_batch,
                const std::filesystem::path& file) {
  RunCall call;
  call.ring = testing::Ring(kFileBlocks, kBlock);
  call.config.queue_depth = 4;
  call.config.completion_batch = completion_batch;
  if (target != Target::kNull) {
    call.path = testing::ToNativePath(file);
    call.config.flags = 0;
  }
  switch (target) {
    case Target::kWrite:
      call.config.io_mode = 1;
      break;
    case Target::kRandom:
      call.config.flags = KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
      call.config.random_address_span = kFileBlocks * kBlock;
      break;
    case Target::kQd1End:
      call.ring = {0, kBlock, kFileBlocks * kBlock - 100};
      [[fallthrough]];
    case Target::kQd1:
      call.config.queue_depth = 1;
      break;
    default:
      break;
  }
  call.workers.assign(4, korvane_native_worker_result{});
  testing::FillRecords(&call.workers, kPattern);
  return call;
}

uint32_t RunRow(const Row& row, RunCall& call, korvane_native_context* ctx) {
  if (!row.internal_results) return call.Run(ctx);
  call.result = testing::FreshResult();
  return korvane_native_run_iocp(ctx, call.path.c_str(), call.ring.data(),
                                 call.ring.size(), &call.config, &call.result,
                                 nullptr, 0, nullptr, 0, nullptr, 0);
}

// Bytes 16 to 127 of the result: every figure.
bool FiguresAreZero(const korvane_native_result& result) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&result);
  for (size_t k = 16; k < offsetof(korvane_native_result, message); ++k) {
    if (bytes[k] != 0) return false;
  }
  return true;
}

TEST(FailureRowsTest, EveryRowThroughTheSeam) {
  ScratchDir dir;
  const auto file = dir / "target";
  testing::MakeFile(file, kFileBlocks * kBlock);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    fault::ScopedFaults faults;
    ContextHolder context;
    RunCall call = CallFor(row.target, row.completion_batch, file);
    const int64_t pages = fault::LivePages();
#ifdef __linux__
    const int descriptors = testing::CountOpenDescriptors();
#endif
    bool state = false;
    row.inject(&state);

    EXPECT_EQ(RunRow(row, call, context.get()), row.status);
    const korvane_native_result& result = call.result;
    EXPECT_EQ(result.status, row.status);
    if (row.os_error != kAny) {
      EXPECT_EQ(result.os_error, row.os_error);
    }
    EXPECT_STREQ(result.message, row.message);
    if (row.submitted != kAny) {
      EXPECT_EQ(result.operations_submitted, row.submitted);
    }
    EXPECT_LE(result.operations_completed, result.operations_submitted);

    if (!row.joined) {
      EXPECT_TRUE(FiguresAreZero(result));
      for (const auto& record : call.workers) {
        EXPECT_TRUE(testing::RecordIsFilled(record, kPattern));
      }
    } else {
      EXPECT_EQ(result.worker_count, 1u);
      const korvane_native_worker_result& worker = call.workers[0];
      EXPECT_EQ(worker.struct_size, KORVANE_NATIVE_WORKER_RESULT_SIZE);
      EXPECT_EQ(worker.worker_index, 0u);
      EXPECT_EQ(worker.status, row.status);
      EXPECT_EQ(worker.os_error, result.os_error);
      EXPECT_EQ(worker.operations_submitted, result.operations_submitted);
      EXPECT_EQ(worker.bytes_transferred,
                worker.operations_completed * call.config.block_size);
      if (row.submitted == 0) {
        EXPECT_EQ(worker.latency_clock_mode, 0u);
        EXPECT_EQ(worker.operations_completed, 0u);
      }
      for (size_t k = 1; k < call.workers.size(); ++k) {
        EXPECT_TRUE(testing::RecordIsFilled(call.workers[k], kPattern))
            << "record " << k;
      }
    }
    EXPECT_EQ(CancelRequested(context.get()), row.cancel_requested);

    // Nothing is left behind but the buffers a drain had to keep.
    EXPECT_EQ(fault::LivePages(), pages + row.pages_kept);
    EXPECT_EQ(context.get()->handle_count, 0u);
    EXPECT_EQ(context.get()->running, 0u);
#ifdef __linux__
    EXPECT_EQ(testing::CountOpenDescriptors(), descriptors);
#endif

    // The context serves the next run as if nothing had happened.
    fault::Reset();
    RunCall next = CallFor(Target::kNull, 0, file);
    EXPECT_EQ(next.Run(context.get()), KORVANE_NATIVE_OK)
        << next.result.message;
    EXPECT_EQ(next.result.operations_completed, kFileBlocks);
  }
}

// A destroy whose wait for the running run fails gives up like one that
// timed out: busy, nothing freed, and the context still serves its run,
// which ends cancelled, and a later destroy.
TEST(FailureRowsTest, DestroyWhoseWaitFails) {
  fault::ScopedFaults faults;
  korvane_native_context* context = korvane_native_create_context();
  ASSERT_NE(context, nullptr);
  RunCall call;
  call.config.min_seconds = 30;
  std::atomic<bool> entered{false};
  // The workers are past the barrier once one dequeues, and the orchestrator
  // joins them: the destroy's wait is the first one made after that.
  fault::SetDequeueHook(
      [](os::CompletionEntry*, uint32_t*, void* entered) {
        static_cast<std::atomic<bool>*>(entered)->store(true);
      },
      &entered);
  testing::OsThread runner([&] { call.Run(context); });
  while (!entered.load()) {
  }
  const uint64_t waits = fault::Calls(Call::kWaitForEvent);
  fault::Fail(Call::kWaitForEvent, 6);
  EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_BUSY);
  EXPECT_EQ(fault::Calls(Call::kWaitForEvent), waits + 1);
  runner.Join();
  EXPECT_EQ(call.result.status, KORVANE_NATIVE_CANCELLED);
  EXPECT_STREQ(call.result.message, "cancelled");
  EXPECT_EQ(korvane_native_destroy_context(context), KORVANE_NATIVE_OK);
}

}  // namespace
}  // namespace kni
