// Runs end to end through the exported functions: the null target, real
// files, set-up and loop failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "api/context.h"
#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"
#include "support/engine_support.h"
#include "support/files.h"
#include "support/run_call.h"
#include "worker/payload.h"

namespace kni {
namespace {

using fault::Call;
using testing::ContextHolder;
using testing::RunCall;
using testing::ScratchDir;

// Runs the engine through korvane_native_run_iocp and checks the returned status against the run's
// result, the worker results and, where it matters, the file or the context. A test fills a
// RunCall, or gets one from FileRun for a real file, and runs it on the context of a
// ContextHolder. Tests that inject failures or count pages declare a ScopedFaults first, so that
// it outlives the context, and set their fault or dequeue hook before Run. A page baseline is
// taken once the context exists, so that the later comparison covers the runs alone.
constexpr uint32_t kBlock = 4096;

// A read run over the first `count` blocks of a file of `file_blocks`.
RunCall FileRun(const ScratchDir& dir, uint64_t file_blocks, uint64_t count) {
  RunCall call;
  const auto path = dir / "target";
  testing::MakeFile(path, file_blocks * kBlock);
  call.path = testing::ToNativePath(path);
  // The default config selects the null target; without its flag the run opens the file at path.
  call.config.flags = 0;
  call.ring = testing::Ring(count, kBlock);
  return call;
}

TEST(EngineTest, NullTargetRunsEveryOffsetAndOpensNothing) {
  ContextHolder context;
  RunCall call;
  // Opening this path would fail, because even its directory is missing, so a successful run shows
  // that the null target leaves the path alone.
  call.path = testing::ToNativePath("no such directory/no such file");
  call.config.queue_depth = 32;
  call.ring = testing::Ring(500);
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK) << call.result.message;
  EXPECT_EQ(call.result.operations_submitted, 500u);
  EXPECT_EQ(call.result.operations_completed, 500u);
  EXPECT_EQ(call.result.bytes_transferred, 500u * kBlock);
  EXPECT_GT(call.result.elapsed_seconds, 0.0);
  EXPECT_GT(call.result.iops, 0.0);
  EXPECT_EQ(call.workers[0].queue_depth, 32u);
  EXPECT_STREQ(call.result.message, "");
}

TEST(EngineTest, ReadsEveryShareOfARealFile) {
  struct Case {
    uint32_t workers, depth, partition;
  };
  // The shares are uneven on purpose of the split: 40 offsets over 3 workers make 14, 13 and 13
  // when dealt out in turn, and 14, 14 and 12 in contiguous chunks. The last case gives each
  // worker a depth of 64 for a share of only 20.
  for (const Case& c : {Case{1, 8, 0}, Case{3, 4, 0}, Case{3, 4, 1},
                        Case{4, 1, 0}, Case{2, 64, 1}}) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, depth " +
                 std::to_string(c.depth) + ", partition " +
                 std::to_string(c.partition));
    ScratchDir dir;
    ContextHolder context;
    RunCall call = FileRun(dir, 64, 40);
    call.config.worker_count = c.workers;
    call.config.queue_depth = c.depth;
    call.config.partition_mode = c.partition;
    ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK)
        << call.result.message;
    EXPECT_EQ(call.result.worker_count, c.workers);
    EXPECT_EQ(call.result.operations_completed, 40u);
    EXPECT_EQ(call.result.bytes_transferred, 40u * kBlock);
    // The run's totals could be right while a share was lost and another done twice in the worker
    // results, so the workers' own counts are added up too.
    uint64_t submitted = 0;
    for (uint32_t i = 0; i < c.workers; ++i) {
      EXPECT_EQ(call.workers[i].status, 0u);
      submitted += call.workers[i].operations_submitted;
    }
    EXPECT_EQ(submitted, 40u);
  }
}

TEST(EngineTest, RandomOffsetsStayInsideTheDomain) {
  ScratchDir dir;
  ContextHolder context;
  RunCall call = FileRun(dir, 256, 100);
  call.config.worker_count = 2;
  call.config.flags = KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
  // The ring still sets the number of operations, 100, while the offsets come from this span. It
  // covers the 256-block file exactly, so an offset beyond it would read past the end of the file,
  // come up short and fail the run.
  call.config.random_address_span = 256 * kBlock;
  call.config.seed = 42;
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK) << call.result.message;
  EXPECT_EQ(call.result.operations_completed, 100u);
}

// A write run puts each worker's payload at exactly its offsets and leaves
// every other byte, and the file's size, as they were.
TEST(EngineTest, WritesLandExactlyWhereTheRingSays) {
  struct Case {
    uint32_t workers, partition;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 0}, Case{3, 1}}) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, partition " +
                 std::to_string(c.partition));
    ScratchDir dir;
    ContextHolder context;
    const auto path = dir / "target";
    // The size is 131,172 bytes. The 100 bytes after the last whole block show up any run that
    // rounds the file's size to blocks.
    const uint64_t file_size = 32 * kBlock + 100;
    testing::MakeFile(path, file_size, 0xEE);
    RunCall call;
    call.path = testing::ToNativePath(path);
    call.config.flags = 0;
    call.config.io_mode = 1;
    call.config.queue_depth = 1;  // One slot per worker: a known payload.
    call.config.worker_count = c.workers;
    call.config.partition_mode = c.partition;
    call.config.payload_entropy_ppm = 500000;
    call.config.seed = 7;
    // The offsets are distinct and out of order, so that neither the order of the writes nor a
    // mix-up of ring position and block number can go unnoticed.
    call.ring = {3 * kBlock,  17 * kBlock, 5 * kBlock,
                 30 * kBlock, 9 * kBlock,  12 * kBlock};
    ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK)
        << call.result.message;

    std::vector<uint8_t> expected(file_size, 0xEE);
    const uint64_t q = call.ring.size();
    // Rounded up, so that a remainder goes to the earlier workers. With 6 offsets and 3 workers
    // the chunk is 8 / 3 = 2: entries 0 and 1 belong to worker 0, 2 and 3 to worker 1, 4 and 5 to
    // worker 2. Partition 0 deals the entries out in turn instead, so of 2 workers the first gets
    // blocks 3, 5 and 9.
    const uint64_t chunk = (q + c.workers - 1) / c.workers;
    for (uint64_t j = 0; j < q; ++j) {
      const uint32_t worker =
          static_cast<uint32_t>(c.partition == 1 ? j / chunk : j % c.workers);
      std::vector<uint8_t> block(kBlock);
      // The entropy and the seed must repeat the config above. The payload depends on the worker
      // and not on the offset, so a block written by the wrong worker is noticed.
      FillPayload(block.data(), kBlock, 1, 500000, 7, worker, 0);
      std::memcpy(expected.data() + call.ring[j], block.data(), kBlock);
    }
    EXPECT_EQ(testing::ReadBytes(path), expected);
  }
}

// Reads and writes alike: the target must exist, and a write run never
// creates it.
TEST(EngineTest, AMissingTargetStopsEveryWorkerBeforeAnyIo) {
  for (uint32_t io_mode : {0u, 1u}) {
    SCOPED_TRACE(io_mode == 1 ? "write" : "read");
    ScratchDir dir;
    ContextHolder context;
    RunCall call;
    call.path = testing::ToNativePath(dir / "missing");
    call.config.flags = 0;
    call.config.io_mode = io_mode;
    call.config.worker_count = 3;
    ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OPEN_FAILED);
    EXPECT_EQ(call.result.os_error, 2u);  // ENOENT and ERROR_FILE_NOT_FOUND.
    // The text names the Windows call on Linux as well, so the expectation needs no platform
    // branch.
    EXPECT_STREQ(call.result.message, "CreateFileW failed");
    EXPECT_EQ(call.result.operations_submitted, 0u);
    uint32_t open_failures = 0;
    for (uint32_t i = 0; i < 3; ++i) {
      if (call.workers[i].status == KORVANE_NATIVE_OPEN_FAILED) {
        ++open_failures;
        EXPECT_EQ(call.workers[i].os_error, 2u);
      } else {
        EXPECT_EQ(call.workers[i].status, KORVANE_NATIVE_SYSTEM_FAILED);
      }
    }
    EXPECT_EQ(open_failures, 3u);  // Each worker opens for itself.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  }
}

TEST(EngineTest, TheRandomDomainMustFitTheFile) {
  ScratchDir dir;
  ContextHolder context;
  RunCall call = FileRun(dir, 256, 4);
  call.config.flags = KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
  call.config.random_address_span = 256 * kBlock;
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK) << call.result.message;

  // With the base at zero the domain ended exactly at the end of the file, which is allowed. Moved
  // up by one block it ends at 257 * 4096 = 1,052,672, while the file has 1,048,576 bytes.
  call.config.random_address_base = kBlock;
  EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_INVALID_ARGUMENT);
  // The engine's own check refuses the domain, so there is no system error to report.
  EXPECT_EQ(call.result.os_error, 0u);
  EXPECT_STREQ(call.result.message,
               "Native random address domain exceeds file size");
  EXPECT_EQ(call.result.operations_submitted, 0u);
}

TEST(EngineTest, AShortReadAtTheEndOfTheFileFails) {
  ScratchDir dir;
  ContextHolder context;
  RunCall call;
  const auto path = dir / "target";
  testing::MakeFile(path, kBlock + kBlock / 2);
  call.path = testing::ToNativePath(path);
  call.config.flags = 0;
  // The file has 6,144 bytes, so the read at 4096 asks for 4096 bytes and gets 2,048.
  call.ring = {0, kBlock};
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_IO_FAILED);
  EXPECT_STREQ(call.result.message, "Short or failed overlapped completion");
  EXPECT_EQ(call.result.os_error, 0u);  // The short read itself succeeded.
  EXPECT_EQ(call.result.operations_submitted, 2u);
  // The full read may or may not have been counted by the time the short one ends the worker, so 0
  // and 1 are both valid.
  EXPECT_LE(call.result.operations_completed, 1u);
}

TEST(EngineTest, TheNextRunOnTheSameContextWorks) {
  fault::ScopedFaults faults;
  ScratchDir dir;
  ContextHolder context;
  const int64_t pages = fault::LivePages();
  RunCall call = FileRun(dir, 16, 16);
  call.config.queue_depth = 4;
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK)
        << call.result.message;
  }
  // The failed open comes last, so that the checks below cover the clean-up after it as well as
  // after the three good runs.
  call.path = testing::ToNativePath(dir / "missing");
  EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_OPEN_FAILED);
  EXPECT_EQ(context.get()->handle_count, 0u);
  EXPECT_EQ(context.get()->running, 0u);
  EXPECT_EQ(fault::LivePages(), pages);
}

// Failures during set-up, each through the fault seam, each stopping the
// run before any I/O.
TEST(EngineTest, SetUpFailures) {
  struct Case {
    const char* name;
    bool null_target;
    Call call;
    // Which call of that kind fails. The worker allocates its data buffer, its I/O slots and its
    // completion entries in this order, so 1, 2 and 3 pick them out; a change of that order moves
    // these cases.
    uint64_t nth;
    uint32_t status, os_error;
    const char* message;
  };
  const Case cases[] = {
      {"port, file", false, Call::kCreatePort, 1, 5, 24,
       "CreateIoCompletionPort failed"},
      {"port, null target", true, Call::kCreatePort, 1, 5, 24,
       "CreateIoCompletionPort failed for null target"},
      {"data buffer", true, Call::kAllocatePages, 1, 6, 0,
       "Native buffer allocation failed"},
      {"io slots", true, Call::kAllocatePages, 2, 6, 0,
       "Native buffer allocation failed"},
      {"completion entries", false, Call::kAllocatePages, 3, 6, 0,
       "Native buffer allocation failed"},
      {"file size", false, Call::kGetFileSize, 1, 5, 24,
       "GetFileSizeEx failed for native random address domain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault::ScopedFaults faults;
    ScratchDir dir;
    ContextHolder context;
    const int64_t pages = fault::LivePages();
    RunCall call = FileRun(dir, 16, 16);
    // On a file, a depth above 1 takes the completion port path, the one with completion entries.
    // At depth 1 their case would have nothing to fail.
    call.config.queue_depth = 4;
    if (c.null_target) call.config.flags = KORVANE_FLAG_NATIVE_NULL_TARGET;
    // The size is needed to check a random domain, so this case asks for random offsets. Its span
    // of 16 blocks fits the 16-block file, which leaves the injected failure as the one reason to
    // stop.
    if (c.call == Call::kGetFileSize) {
      call.config.flags |= KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
      call.config.random_address_span = 16 * kBlock;
    }
    fault::Fail(c.call, 24, c.nth);
    EXPECT_EQ(call.Run(context.get()), c.status);
    // The injected 24 comes back for the port and the file size, while a failed page allocation is
    // reported with 0.
    EXPECT_EQ(call.result.os_error, c.os_error);
    EXPECT_STREQ(call.result.message, c.message);
    EXPECT_EQ(call.result.operations_submitted, 0u);
    EXPECT_EQ(call.workers[0].status, c.status);
    EXPECT_EQ(call.workers[0].queue_depth, 4u);
    EXPECT_EQ(call.workers[0].latency_clock_mode, 0u);
    // A late failure must give back what came before it: when the third allocation fails, the
    // first two are released.
    EXPECT_EQ(fault::LivePages(), pages);
    EXPECT_EQ(context.get()->handle_count, 0u);
  }
}

TEST(EngineTest, ASubmissionFailureCancelsTheRun) {
  struct Case {
    const char* name;
    bool null_target;
    Call call;
    const char* message;
  };
  for (const Case& c :
       {Case{"post", true, Call::kPostCompletion,
             "PostQueuedCompletionStatus failed for null target"},
        Case{"read", false, Call::kReadFile,
             "ReadFile/WriteFile submission failed"}}) {
    SCOPED_TRACE(c.name);
    fault::ScopedFaults faults;
    ScratchDir dir;
    ContextHolder context;
    RunCall call = FileRun(dir, 16, 16);
    call.config.queue_depth = 4;
    call.config.worker_count = 2;
    if (c.null_target) call.config.flags = KORVANE_FLAG_NATIVE_NULL_TARGET;
    // The fourth submission of the run fails.
    fault::Fail(c.call, 5, /*nth=*/4);
    EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_IO_FAILED);
    EXPECT_EQ(call.result.os_error, 5u);
    EXPECT_STREQ(call.result.message, c.message);
    // A failed submission cancels the whole context, unlike the failures in
    // LoopFailuresEndTheWorker, which leave this flag clear.
    EXPECT_TRUE(context.get()->cancel_requested != 0);
    // Either worker may make the fourth submission, so the checks look at the run and not at one
    // worker. The failed operation never completes, which leaves at most 15.
    EXPECT_LT(call.result.operations_completed, 16u);
  }
}

// Runs between the dequeue and the loop's look at the entries. A dequeue may return nothing, and
// then entries[0] holds no packet to change.
void ClearFirstOverlapped(os::CompletionEntry* entries, uint32_t* removed,
                          void*) {
  if (*removed > 0) entries[0].overlapped = nullptr;
}

void ShortenFirstPacket(os::CompletionEntry* entries, uint32_t* removed,
                        void*) {
  // An intact null-target packet reports the whole block, 4096 bytes here, so 100 cannot pass for
  // a finished operation.
  if (*removed > 0) entries[0].bytes_transferred = 100;
}

TEST(EngineTest, LoopFailuresEndTheWorker) {
  struct Case {
    const char* name;
    fault::DequeueHook hook;
    bool fail_dequeue;
    uint32_t status, os_error;
    const char* message;
  };
  for (const Case& c : {Case{"no overlapped", &ClearFirstOverlapped, false, 8,
                             0, "Completion packet has no OVERLAPPED pointer"},
                        Case{"wrong size", &ShortenFirstPacket, false, 5, 0,
                             "Invalid null-target completion size"},
                        Case{"dequeue", nullptr, true, 5, 6,
                             "GetQueuedCompletionStatusEx failed"}}) {
    SCOPED_TRACE(c.name);
    fault::ScopedFaults faults;
    ContextHolder context;
    const int64_t pages = fault::LivePages();
    RunCall call;
    // With several operations in flight, the failure leaves some outstanding for the drain to
    // collect before the pages are released.
    call.config.queue_depth = 8;
    if (c.hook != nullptr) fault::SetDequeueHook(c.hook, nullptr);
    // Only the loop's first dequeue fails; the drain's go through.
    if (c.fail_dequeue) fault::Fail(Call::kDequeueCompletions, 6);
    EXPECT_EQ(call.Run(context.get()), c.status);
    EXPECT_EQ(call.result.os_error, c.os_error);
    EXPECT_STREQ(call.result.message, c.message);
    // The bad packet is the first of its batch, and the failed dequeue delivers none, so the
    // worker ends before it has counted anything.
    EXPECT_EQ(call.result.operations_completed, 0u);
    EXPECT_EQ(context.get()->cancel_requested, 0u);  // Only this worker.
    EXPECT_EQ(fault::LivePages(), pages);            // The drain took the rest.
  }
}

TEST(EngineTest, OneFailingWorkerDoesNotStopTheOthers) {
  fault::ScopedFaults faults;
  ContextHolder context;
  RunCall call;
  call.config.worker_count = 4;
  call.config.queue_depth = 1;
  call.ring = testing::Ring(400);
  // The workers share the hook and may enter it at the same time, so the atomic exchange lets
  // exactly one of them spoil a packet. The hook tests the removed count first, so that an empty
  // dequeue does not use up the one shot.
  std::atomic<bool> fired{false};
  fault::SetDequeueHook(
      [](os::CompletionEntry* entries, uint32_t* removed, void* fired) {
        auto* once = static_cast<std::atomic<bool>*>(fired);
        if (*removed > 0 && !once->exchange(true)) {
          entries[0].bytes_transferred = 1;
        }
      },
      &fired);
  EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_IO_FAILED);
  EXPECT_STREQ(call.result.message, "Invalid null-target completion size");
  uint32_t finished = 0;
  // Which worker gets the spoiled packet depends on timing, so the loop counts the finished ones
  // instead of naming them. Each of those must have done its full share, 400 / 4 = 100.
  for (uint32_t i = 0; i < 4; ++i) {
    if (call.workers[i].status == 0) {
      ++finished;
      EXPECT_EQ(call.workers[i].operations_completed, 100u);
    }
  }
  EXPECT_EQ(finished, 3u);
}

TEST(EngineTest, LimitedRuns) {
  ContextHolder context;
  RunCall call;
  call.ring = testing::Ring(8);
  call.config.min_seconds = 0.2;
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK);
  // The interval ends at the last completion, which may come a hair before
  // the scheduler's last look at the clock.
  EXPECT_GE(call.result.elapsed_seconds, 0.19);
  EXPECT_GT(call.result.operations_completed, 8u);  // The share repeats.

  // The byte cap counts submissions: three of 4096 reach 10,000.
  call.config.min_seconds = 60;
  // Two submissions make 8,192 bytes, still below the cap, and the third makes 12,288. The run may
  // thus pass the cap by part of a block, and it ends long before the 60 seconds asked for.
  call.config.max_bytes = 10000;
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK);
  EXPECT_EQ(call.result.operations_submitted, 3u);

  // The time cap ends a run whose byte target is far away.
  call.config.max_bytes = 0;
  // Zero switches a limit off. The same RunCall serves all three parts, so a limit left over from
  // the part before would end this run for the wrong reason.
  call.config.min_seconds = 0;
  call.config.min_bytes = ~0ull / 2;
  call.config.max_seconds = 0.2;
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK);
  EXPECT_GE(call.result.elapsed_seconds, 0.19);
  // The upper bound is loose, to allow for a slow machine, yet far below the time that the byte
  // target would take.
  EXPECT_LT(call.result.elapsed_seconds, 5.0);
}

TEST(EngineTest, ThroughputWindowsFollowTheRun) {
  ContextHolder context;
  RunCall call;
  call.ring = testing::Ring(1000);
  // A window of 1,048,576 bytes holds 256 blocks. The run moves 4,096,000 bytes, which is three
  // full windows and 950,272 bytes more, so 16 entries are enough and none is dropped.
  call.config.throughput_window_bytes = 1 << 20;
  call.windows.resize(16);
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK);
  ASSERT_GE(call.result.windows_recorded, 3u);
  EXPECT_EQ(call.result.windows_dropped, 0u);
  uint64_t previous = 0;
  for (uint64_t k = 0; k < call.result.windows_recorded; ++k) {
    // The bytes are a running total and not the window's own share, so they must rise from one
    // window to the next, and the first must be above zero.
    EXPECT_GT(call.windows[k].bytes, previous);
    previous = call.windows[k].bytes;
  }
  EXPECT_EQ(previous, 1000u * kBlock);  // The final window closes the run.
}

}  // namespace
}  // namespace kni
