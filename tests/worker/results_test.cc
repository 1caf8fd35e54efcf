// What a run writes and what it measures: only its own worker records, an
// interval without the teardown, the same run whatever meaningless flag bits
// say, and exact accounting around a failure inside a batch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"
#include "support/engine_support.h"
#include "support/files.h"
#include "support/run_call.h"

namespace kni {
namespace {

using namespace std::chrono_literals;
using fault::Call;
using testing::ContextHolder;
using testing::RunCall;
using testing::ScratchDir;

constexpr uint32_t kBlock = 4096;
constexpr uint8_t kPattern = 0x5A;

TEST(ResultsTest, OnlyTheFirstWorkerRecordsChange) {
  ContextHolder context;
  RunCall call;
  call.config.worker_count = 3;
  call.ring = testing::Ring(30);
  call.workers.assign(8, korvane_native_worker_result{});
  testing::FillRecords(&call.workers, kPattern);
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK) << call.result.message;
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(call.workers[i].struct_size, KORVANE_NATIVE_WORKER_RESULT_SIZE);
    EXPECT_EQ(call.workers[i].worker_index, i);
    EXPECT_EQ(call.workers[i].operations_completed, 10u);
  }
  for (size_t k = 3; k < call.workers.size(); ++k) {
    EXPECT_TRUE(testing::RecordIsFilled(call.workers[k], kPattern))
        << "record " << k;
  }
}

// The drain after a loop failure is made slow (each of its dequeues takes
// 300 ms): the measured interval still ends at the last completion, and the
// final throughput window closes at that same moment.
TEST(ResultsTest, ElapsedTimeLeavesTheTeardownOut) {
  fault::ScopedFaults faults;
  ContextHolder context;
  RunCall call;
  call.ring = testing::Ring(64);
  call.config.queue_depth = 8;
  call.config.completion_batch = 1;
  call.config.throughput_window_bytes = 1 << 30;  // Only the final window.
  call.windows.resize(4);
  struct Slowdown {
    int dequeues = 0;
  } slowdown;
  fault::SetDequeueHook(
      [](os::CompletionEntry* entries, uint32_t* removed, void* state) {
        int& dequeues = static_cast<Slowdown*>(state)->dequeues;
        ++dequeues;
        if (dequeues == 20 && *removed > 0) entries[0].overlapped = nullptr;
        if (dequeues > 20) std::this_thread::sleep_for(300ms);
      },
      &slowdown);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_SYSTEM_FAILED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_GT(slowdown.dequeues, 20) << "the drain ran";
  EXPECT_EQ(call.result.operations_completed, 19u);
  EXPECT_GT(call.result.elapsed_seconds, 0.0);
  EXPECT_LT(call.result.elapsed_seconds, 0.25);
  ASSERT_EQ(call.result.windows_recorded, 1u);
  EXPECT_EQ(call.windows[0].bytes, 19u * kBlock);
  EXPECT_EQ(call.windows[0].seconds, call.result.elapsed_seconds);
}

// Bit 3 and bits 7 to 31 mean nothing: a bounded run with them does what it
// does without them, on the null target and on a file, byte for byte.
TEST(ResultsTest, FlagBitsWithoutMeaningChangeNothing) {
  constexpr uint32_t kMeaningless = 0x08u | 0xFFFFFF80u;
  ScratchDir dir;
  const auto path = dir / "target";
  for (const bool null_target : {true, false}) {
    for (const uint32_t io_mode : {0u, 1u}) {
      SCOPED_TRACE(std::string(null_target ? "null target" : "file") +
                   (io_mode == 1 ? ", write" : ", read"));
      std::vector<std::vector<uint8_t>> files;
      std::vector<korvane_native_result> results;
      for (const uint32_t extra : {0u, kMeaningless}) {
        testing::MakeFile(path, 32 * kBlock, 0xEE);
        ContextHolder context;
        RunCall call;
        call.path = testing::ToNativePath(path);
        call.config.flags =
            (null_target ? KORVANE_FLAG_NATIVE_NULL_TARGET
                         : KORVANE_FLAG_NATIVE_SEQUENTIAL_HINT) |
            extra;
        call.config.io_mode = io_mode;
        call.config.payload_entropy_ppm = 250000;
        call.config.seed = 3;
        call.config.worker_count = 2;
        call.config.queue_depth = 1;
        call.ring = {5 * kBlock, 0, 31 * kBlock, 7 * kBlock, 2 * kBlock};
        ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK)
            << call.result.message;
        results.push_back(call.result);
        files.push_back(testing::ReadBytes(path));
      }
      EXPECT_EQ(results[1].operations_submitted,
                results[0].operations_submitted);
      EXPECT_EQ(results[1].operations_completed,
                results[0].operations_completed);
      EXPECT_EQ(results[1].bytes_transferred, results[0].bytes_transferred);
      EXPECT_EQ(results[1].worker_count, results[0].worker_count);
      EXPECT_EQ(files[1], files[0]);
    }
  }
}

// Five completions in one batch, the third short: the first two are counted,
// resubmitted and accounted in the throughput window; the last two are
// neither counted nor resubmitted; the drain takes exactly the two
// resubmitted I/Os that are still in flight.
TEST(ResultsTest, AFailureInTheMiddleOfABatch) {
  fault::ScopedFaults faults;
  ContextHolder context;
  const int64_t pages = fault::LivePages();
  RunCall call;
  call.ring = testing::Ring(10);
  call.config.queue_depth = 5;
  call.config.throughput_window_bytes = kBlock;
  call.windows.resize(8);
  struct Batches {
    std::vector<uint32_t> removed;
  } batches;
  fault::SetDequeueHook(
      [](os::CompletionEntry* entries, uint32_t* removed, void* state) {
        auto& seen = static_cast<Batches*>(state)->removed;
        if (seen.empty() && *removed == 5) entries[2].bytes_transferred = 1;
        seen.push_back(*removed);
      },
      &batches);
  EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_IO_FAILED);
  EXPECT_STREQ(call.result.message, "Invalid null-target completion size");
  ASSERT_FALSE(batches.removed.empty());
  ASSERT_EQ(batches.removed[0], 5u) << "all five were posted before";
  EXPECT_EQ(call.result.operations_completed, 2u);
  EXPECT_EQ(call.result.bytes_transferred, 2u * kBlock);
  EXPECT_EQ(call.result.operations_submitted, 7u);
  // One window for the batch's two blocks, and no final one after it.
  ASSERT_EQ(call.result.windows_recorded, 1u);
  EXPECT_EQ(call.windows[0].bytes, 2u * kBlock);
  // The loop ended with two in flight; the drain took them and the buffers
  // went back.
  uint32_t drained = 0;
  for (size_t k = 1; k < batches.removed.size(); ++k) {
    drained += batches.removed[k];
  }
  EXPECT_EQ(drained, 2u);
  EXPECT_EQ(fault::LivePages(), pages);
}

}  // namespace
}  // namespace kni
