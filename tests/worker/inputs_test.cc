// Inputs at the edges of their ranges, answered exactly: offsets the kernel
// would reinterpret, offsets past 4 GiB, offset counts near 2^64, byte
// targets over empty shares, and random offsets where the generator says.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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

constexpr uint32_t kBlock = 4096;

#ifdef _WIN32
constexpr uint32_t kInvalidOffset = 87;  // ERROR_INVALID_PARAMETER
#else
constexpr uint32_t kInvalidOffset = 22;  // EINVAL
#endif

// The two I/O paths of a single worker on a file: queue depth 1 waits for
// each I/O itself, deeper queues go through the completion port.
struct Path {
  const char* name;
  uint32_t depth;
  const char* submission_message;
};
const Path kPaths[] = {
    {"queue depth 1", 1, "QD1 ReadFile/WriteFile submission failed"},
    {"completion port", 4, "ReadFile/WriteFile submission failed"},
};

RunCall FileRun(const std::filesystem::path& path, uint32_t io_mode,
                uint32_t depth, std::vector<uint64_t> ring) {
  RunCall call;
  call.path = testing::ToNativePath(path);
  call.config.flags = 0;
  call.config.io_mode = io_mode;
  call.config.queue_depth = depth;
  call.config.payload_entropy_ppm = 1000000;
  call.config.seed = 11;
  call.ring = std::move(ring);
  return call;
}

// io_uring takes an offset of -1 for "the file position" and Windows takes
// two negative offsets for "end of file" and "file pointer": every offset is
// an absolute position, so these are refused like any other invalid offset
// and nothing is read or written.
TEST(InputsTest, OffsetsTheSystemWouldReinterpretAreRefused) {
  ScratchDir dir;
  const auto path = dir / "target";
  const std::vector<uint8_t> contents(kBlock, 0xEE);
  for (const Path& p : kPaths) {
    for (const uint64_t offset : {~0ull, 1ull << 63, ~0ull - kBlock + 1}) {
      for (const uint32_t io_mode : {0u, 1u}) {
        SCOPED_TRACE(std::string(p.name) + (io_mode == 1 ? " write" : " read") +
                     " at " + std::to_string(offset));
        testing::WriteBytes(path, contents);
        ContextHolder context;
        // The refused offset comes last, after I/O that succeeds.
        RunCall call = FileRun(path, io_mode, p.depth, {0, offset});
        EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_IO_FAILED);
        EXPECT_EQ(call.result.os_error, kInvalidOffset);
        EXPECT_STREQ(call.result.message, p.submission_message);
        EXPECT_EQ(call.workers[0].status, KORVANE_NATIVE_IO_FAILED);
        EXPECT_EQ(call.result.operations_submitted, 1u);
        EXPECT_LE(call.result.operations_completed, 1u);
        if (io_mode == 0) {
          EXPECT_EQ(testing::ReadBytes(path), contents);
        }

        // The context is fine for the next run.
        call.ring = {0};
        EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK)
            << call.result.message;
      }
    }
  }
  // A write of block 0 lands there and nowhere else; the refused one never
  // reaches the file, so it keeps its size.
  testing::WriteBytes(path, contents);
  ContextHolder context;
  RunCall call = FileRun(path, 1, 1, {~0ull});
  EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_IO_FAILED);
  EXPECT_EQ(testing::ReadBytes(path), contents);
}

// The low and high offset words both count, on both paths: blocks on either
// side of 4 GiB and far beyond are written where the ring says and read back.
TEST(InputsTest, OffsetsAtAndAboveFourGibibytesGoEndToEnd) {
  const uint64_t k4G = 1ull << 32;
  const std::vector<uint64_t> ring = {k4G - kBlock, k4G, k4G + kBlock,
                                      (6ull << 30) + 7 * kBlock, 0};
  for (const Path& p : kPaths) {
    SCOPED_TRACE(p.name);
    ScratchDir dir;
    const auto path = dir / "target";
    testing::MakeFile(path, 0);
    std::filesystem::resize_file(path, (7ull << 30));  // Sparse.
    ContextHolder context;
    // Writes with one slot per worker, so that every block of a worker
    // carries the same payload; two workers take the port path.
    RunCall call = FileRun(path, 1, 1, ring);
    call.config.worker_count = p.depth == 1 ? 1 : 2;
    ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK)
        << call.result.message;
    EXPECT_EQ(std::filesystem::file_size(path), 7ull << 30);
    std::ifstream in(path, std::ios::binary);
    const auto block_at = [&in](uint64_t offset) {
      std::vector<uint8_t> bytes(kBlock);
      in.seekg(static_cast<std::streamoff>(offset));
      in.read(reinterpret_cast<char*>(bytes.data()), kBlock);
      return bytes;
    };
    for (size_t j = 0; j < ring.size(); ++j) {
      const uint32_t worker =
          static_cast<uint32_t>(j % call.config.worker_count);
      std::vector<uint8_t> expected(kBlock);
      FillPayload(expected.data(), kBlock, 1, 1000000, 11, worker, 0);
      EXPECT_EQ(block_at(ring[j]), expected) << "block at " << ring[j];
    }
    // Where the blocks would have landed with the high word dropped, nothing
    // was written.
    const std::vector<uint8_t> empty(kBlock, 0);
    EXPECT_EQ(block_at(kBlock), empty);
    EXPECT_EQ(block_at(((6ull << 30) + 7 * kBlock) & 0xFFFFFFFFu), empty);

    call.config.io_mode = 0;
    call.config.queue_depth = p.depth;
    call.config.worker_count = 1;
    ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK)
        << call.result.message;
    EXPECT_EQ(call.result.bytes_transferred, ring.size() * kBlock);
  }
}

uint64_t SplitMix64Output(uint64_t seed, uint64_t k) {
  uint64_t z = seed + (k + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A write run with random offsets puts each worker's payload exactly at the
// blocks the generator names, worker i taking outputs i, i + W, ..., and
// touches nothing else.
TEST(InputsTest, RandomOffsetWritesLandWhereTheGeneratorSays) {
  constexpr uint64_t kBlocks = 4096;
  constexpr uint64_t kBase = 16 * kBlock;
  constexpr uint64_t kSeed = 5;
  for (const uint32_t workers : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    ScratchDir dir;
    const auto path = dir / "target";
    const uint64_t file_size = kBase + kBlocks * kBlock;
    testing::MakeFile(path, file_size, 0xEE);
    ContextHolder context;
    RunCall call = FileRun(path, 1, 1, testing::Ring(12));
    call.config.worker_count = workers;
    call.config.flags = KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
    call.config.seed = kSeed;
    call.config.random_address_base = kBase;
    call.config.random_address_span = kBlocks * kBlock;
    ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK)
        << call.result.message;

    std::vector<uint8_t> expected(file_size, 0xEE);
    std::map<uint64_t, uint32_t> writer;  // block offset -> worker
    for (uint64_t k = 0; k < call.ring.size(); ++k) {
      const uint64_t offset =
          kBase + kBlock * (SplitMix64Output(kSeed, k) % kBlocks);
      const uint32_t worker = static_cast<uint32_t>(k % workers);
      const auto [it, fresh] = writer.emplace(offset, worker);
      ASSERT_TRUE(fresh || it->second == worker)
          << "two workers drew one block; pick another seed";
      FillPayload(expected.data() + offset, kBlock, 1, 1000000, kSeed, worker,
                  0);
    }
    EXPECT_EQ(testing::ReadBytes(path), expected);
  }
}

// With random offsets the ring is only a count, and may be close to 2^64: a
// contiguous share must not wrap to 0, which would end the run at once with
// no I/O and report success.
TEST(InputsTest, AnOffsetCountNearTwoToTheSixtyFourIsShared) {
  ContextHolder context;
  korvane_native_config config = testing::NullTargetConfig();
  config.flags |= KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
  config.random_address_span = 1 << 20;
  config.partition_mode = 1;
  config.min_seconds = 0.05;
  const uint64_t unused_ring[1] = {0};
  for (const uint32_t workers : {2u, 64u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    config.worker_count = workers;
    std::vector<korvane_native_worker_result> results(workers);
    korvane_native_result result = testing::FreshResult();
    ASSERT_EQ(korvane_native_run_iocp(context.get(), testing::kUnusedPath,
                                      unused_ring, ~0ull - 1, &config, &result,
                                      results.data(), workers, nullptr, 0,
                                      nullptr, 0),
              KORVANE_NATIVE_OK)
        << result.message;
    // Every share is huge, so every worker keeps its whole queue (an empty
    // share would give 1); a worker that starts late may find the time up.
    for (uint32_t i = 0; i < workers; ++i) {
      EXPECT_EQ(results[i].queue_depth, config.queue_depth) << "worker " << i;
    }
    EXPECT_GT(result.operations_completed, 0u);
  }
}

// Contiguous, Q 65, W 64: 33 workers have entries and 31 have none. The byte
// target and the byte cap are shared by the 33, so the run delivers all of
// its target and submits up to its cap.
TEST(InputsTest, ByteFiguresAreMetWhenSomeSharesAreEmpty) {
  ContextHolder context;
  RunCall call;
  call.ring = testing::Ring(65);
  call.config.worker_count = 64;
  call.config.queue_depth = 2;
  call.config.partition_mode = 1;
  call.config.min_bytes = 10 * 65 * kBlock;
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK) << call.result.message;
  EXPECT_GE(call.result.bytes_transferred, call.config.min_bytes);
  uint32_t idle = 0;
  for (uint32_t i = 0; i < 64; ++i) {
    if (call.workers[i].operations_submitted == 0) ++idle;
  }
  EXPECT_EQ(idle, 31u);

  call.config.min_bytes = 0;
  call.config.min_seconds = 60;
  call.config.max_bytes = 2 * 65 * kBlock;
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK) << call.result.message;
  EXPECT_GE(call.result.operations_submitted * kBlock, call.config.max_bytes);
  // Each of the 33 stops at its part of the cap: ceil(532480 / 33) bytes,
  // so 4 blocks.
  EXPECT_EQ(call.result.operations_submitted, 33u * 4);
}

// One worker at queue depth 1 on the null target is no queue-depth-1 run:
// its I/O goes through a port of its own, posted and dequeued.
TEST(InputsTest, TheNullTargetAtQueueDepthOneUsesItsPort) {
  fault::ScopedFaults faults;
  ContextHolder context;
  RunCall call;
  call.ring = testing::Ring(20);
  call.config.queue_depth = 1;
  call.config.flags |= KORVANE_FLAG_NATIVE_LATENCY_SAMPLES;
  ASSERT_EQ(call.Run(context.get()), KORVANE_NATIVE_OK) << call.result.message;
  EXPECT_EQ(call.result.operations_completed, 20u);
  EXPECT_EQ(call.workers[0].queue_depth, 1u);
  EXPECT_EQ(call.workers[0].latency_clock_mode, 2u);
  EXPECT_EQ(call.workers[0].latency_samples_overflowed, 20u);
  EXPECT_EQ(fault::Calls(Call::kCreatePort), 1u);
  EXPECT_EQ(fault::Calls(Call::kPostCompletion), 20u);
  EXPECT_GE(fault::Calls(Call::kDequeueCompletions), 20u);
  EXPECT_EQ(fault::Calls(Call::kOpenFile), 0u);
  EXPECT_EQ(fault::Calls(Call::kGetOverlappedResult), 0u);
  EXPECT_EQ(fault::Calls(Call::kWaitForOverlappedResult), 0u);
}

}  // namespace
}  // namespace kni
