/*
 * Checks how run arguments are accepted or refused, and what each outcome does to the result and
 * the context. A table of cases edits a valid Call; rejected ones go through RunIocp and must
 * leave the context unclaimed, while accepted ones stop after ValidateRun. A successful
 * ValidateRun holds the claim and may own an internal worker-result array, so the tests have to
 * give both back themselves. The remaining tests cover the silent guard on the outermost
 * arguments, a busy context and a failed allocation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/context.h"
#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"
#include "run/run.h"
#include "support/engine_support.h"

namespace kni {
namespace {

using testing::ContextHolder;
using testing::NullTargetConfig;

// 2^64 itself does not fit in uint64_t, so the sum starts from the largest value, 2^64 - 1. For n
// = 8192 that gives 2^64 - 8192, and n = 0 wraps to 0.
constexpr uint64_t kTwoTo64Minus(uint64_t n) { return ~uint64_t{0} - n + 1; }

// One call's arguments, editable by a case before the call.
struct Call {
  // These defaults must pass validation as they stand, because each case changes only what it is
  // about and the "valid" case changes nothing.
  korvane_native_config config = NullTargetConfig();
  std::vector<uint64_t> ring = testing::Ring(4);
  bool null_config = false;
  // Kept apart from the ring itself, so a null pointer can be passed along with a count of 4. An
  // empty ring is a different case, with a count of 0.
  bool null_ring = false;
  std::vector<korvane_native_worker_result> worker_results;
  bool host_worker_results = false;
  // Independent of the vector's size, so a case can announce less room than it has allocated.
  uint32_t worker_result_capacity = 0;
  std::vector<korvane_native_throughput_window> windows;
  bool window_array = false;
  uint64_t window_capacity = 0;

  // The returned arguments point into this Call and into result, so both must outlive their use,
  // and the vectors must not be resized in between.
  RunArguments Arguments(korvane_native_context* context,
                         korvane_native_result* result) {
    return RunArguments{context,
                        testing::kUnusedPath,
                        null_ring ? nullptr : ring.data(),
                        ring.size(),
                        null_config ? nullptr : &config,
                        result,
                        host_worker_results ? worker_results.data() : nullptr,
                        worker_result_capacity,
                        nullptr,
                        0,
                        window_array ? windows.data() : nullptr,
                        window_capacity};
  }
};

struct Case {
  const char* name;
  std::function<void(Call&)> edit;
  const char* message;  // nullptr: validation passes.
};

const char kSpanSmall[] = "Native random address span is too small";
const char kOverflow[] = "Native random address domain overflows uint64";
const char kBase[] = "Native random address base is not block aligned";
const char kSpan[] = "Native random address span is not block aligned";
const char kRandomFields[] =
    "Native random address fields require KORVANE_FLAG_NATIVE_RANDOM_OFFSETS";
const char kSector[] = "Invalid logical-sector alignment";
const char kDirectBlock[] = "Direct-I/O block size is not sector aligned";
const char kDirectOffset[] = "Direct-I/O offset is not sector aligned";
const char kWindows[] = "Throughput-window buffer is required";

// The address cases build on the default 4096-byte block. A base of 2^64 - 8192 with span 8192
// ends exactly at 2^64 and is refused, while 2^64 - 16384 ends 8192 below it and passes. A span of
// 8292 is two blocks plus 100 bytes, so it is unaligned; together with base 100 both are wrong,
// and the message must name the base.
void Random(Call& c, uint64_t base, uint64_t span) {
  c.config.flags |= KORVANE_FLAG_NATIVE_RANDOM_OFFSETS;
  c.config.random_address_base = base;
  c.config.random_address_span = span;
}

// Block size and ring stay at their 4096-byte defaults. A larger sector therefore fails the block
// check unless AlignedDirect is used.
void Direct(Call& c, uint32_t sector) {
  c.config.flags |= KORVANE_FLAG_NATIVE_DIRECT_IO;
  c.config.logical_sector_size = sector;
}

// Direct I/O whose block and ring are aligned to the sector.
void AlignedDirect(Call& c, uint32_t sector) {
  Direct(c, sector);
  c.config.block_size = sector;
  // The stride follows the sector: for 65536 the offsets are 0, 65536, 131072 and 196608.
  c.ring = testing::Ring(4, sector);
}

// Limits are tested on both sides, such as depth 1024 and 1025. Cases with two faults at once fix
// the order of the checks, since the message must belong to the earlier one.
std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"valid", [](Call&) {}, nullptr},
      {"null config", [](Call& c) { c.null_config = true; }, "Config is null"},
      {"struct size", [](Call& c) { c.config.struct_size = 111; },
       "Config struct size mismatch"},
      {"struct size before io mode",
       [](Call& c) {
         // Both fields are wrong, and the expected message shows that the size is checked before
         // the I/O mode.
         c.config.struct_size = 113;
         c.config.io_mode = 2;
       },
       "Config struct size mismatch"},
      {"api version", [](Call& c) { c.config.api_version = 0x00010006; },
       "Native API version mismatch"},
      {"null ring", [](Call& c) { c.null_ring = true; },
       "Offset ring is empty"},
      {"empty ring", [](Call& c) { c.ring.clear(); }, "Offset ring is empty"},
      {"io mode 2", [](Call& c) { c.config.io_mode = 2; }, "Invalid I/O mode"},
      {"write mode", [](Call& c) { c.config.io_mode = 1; }, nullptr},
      {"block 0", [](Call& c) { c.config.block_size = 0; },
       "Invalid block size"},
      {"block 64 MiB + 1", [](Call& c) { c.config.block_size = 67108865; },
       "Invalid block size"},
      {"block 64 MiB", [](Call& c) { c.config.block_size = 67108864; },
       nullptr},
      {"depth 0", [](Call& c) { c.config.queue_depth = 0; },
       "Invalid queue depth"},
      {"depth 1025", [](Call& c) { c.config.queue_depth = 1025; },
       "Invalid queue depth"},
      {"depth 1024", [](Call& c) { c.config.queue_depth = 1024; }, nullptr},
      {"workers 0", [](Call& c) { c.config.worker_count = 0; },
       "Invalid worker count"},
      {"workers 65", [](Call& c) { c.config.worker_count = 65; },
       "Invalid worker count"},
      {"workers 64",
       [](Call& c) {
         c.config.worker_count = 64;
         // The ring grows with the worker count, so that 64 workers are not cut down to the
         // default four offsets.
         c.ring = testing::Ring(64);
       },
       nullptr},
      {"partition 2", [](Call& c) { c.config.partition_mode = 2; },
       "Invalid partition mode"},
      {"partition 1", [](Call& c) { c.config.partition_mode = 1; }, nullptr},
      {"batch 4097", [](Call& c) { c.config.completion_batch = 4097; },
       "Completion batch is too large"},
      {"batch 4096", [](Call& c) { c.config.completion_batch = 4096; },
       nullptr},
      {"entropy 1000001",
       [](Call& c) { c.config.payload_entropy_ppm = 1000001; },
       "Payload entropy is outside 0..1,000,000 ppm"},
      {"entropy 1000000",
       [](Call& c) { c.config.payload_entropy_ppm = 1000000; }, nullptr},
      {"meaningless flag bits",
       [](Call& c) { c.config.flags |= 0x08u | 0xFFFFFF80u; }, nullptr},
      {"span 0", [](Call& c) { Random(c, 0, 0); }, kSpanSmall},
      {"span below block", [](Call& c) { Random(c, 0, 4095); }, kSpanSmall},
      {"span equals block", [](Call& c) { Random(c, 0, 4096); }, nullptr},
      {"domain reaches 2^64",
       [](Call& c) { Random(c, kTwoTo64Minus(8192), 8192); }, kOverflow},
      {"domain ends below 2^64",
       [](Call& c) { Random(c, kTwoTo64Minus(16384), 8192); }, nullptr},
      {"base and span unaligned", [](Call& c) { Random(c, 100, 8292); }, kBase},
      {"span unaligned", [](Call& c) { Random(c, 4096, 8292); }, kSpan},
      {"random fields without the flag",
       [](Call& c) { c.config.random_address_base = 4096; }, kRandomFields},
      {"span without the flag",
       [](Call& c) { c.config.random_address_span = 4096; }, kRandomFields},
      {"random before direct",
       [](Call& c) {
         // Span 0 and sector 3 are both invalid. The span message must win, which puts the
         // random-address checks ahead of the direct-I/O checks.
         Random(c, 0, 0);
         Direct(c, 3);
       },
       kSpanSmall},
      {"block not sector aligned",
       [](Call& c) {
         Direct(c, 4096);
         // 6144 is one and a half sectors of 4096. The sector itself is valid, so only the block
         // check can object.
         c.config.block_size = 6144;
       },
       kDirectBlock},
      {"offset not sector aligned",
       [](Call& c) {
         Direct(c, 4096);
         // The bad offset comes last, so a check that looked only at the start of the ring would
         // miss it.
         c.ring = {0, 4096, 512};
       },
       kDirectOffset},
      {"offset not sector aligned with random offsets",
       [](Call& c) {
         Direct(c, 4096);
         // The random range is valid here, 256 whole blocks from 0. The ring must still be checked
         // for alignment, even though native random offsets are on.
         Random(c, 0, 1 << 20);
         c.ring = {0, 4096, 512};
       },
       kDirectOffset},
      {"sector ignored without direct I/O",
       [](Call& c) { c.config.logical_sector_size = 3; }, nullptr},
      {"window buffer missing",
       [](Call& c) {
         // Any nonzero window size turns windows on. The capacity of 5 does not help, because no
         // array is passed.
         c.config.throughput_window_bytes = 1;
         c.window_capacity = 5;
       },
       kWindows},
      {"window capacity 0",
       [](Call& c) {
         c.config.throughput_window_bytes = 1;
         // The opposite half of the rule: there is an array, but its capacity is still 0.
         c.windows.resize(1);
         c.window_array = true;
       },
       kWindows},
      {"window arguments ignored without windows",
       [](Call& c) { c.window_capacity = 5; }, nullptr},
      {"window buffer given",
       [](Call& c) {
         c.config.throughput_window_bytes = 1;
         c.windows.resize(1);
         c.window_array = true;
         c.window_capacity = 1;
       },
       nullptr},
      {"worker results too small",
       [](Call& c) {
         c.config.worker_count = 8;
         // Two offsets limit the run to two workers although eight are asked for. The required
         // capacity is therefore 2, and 1 is one short.
         c.ring = testing::Ring(2);
         c.worker_results.resize(2);
         c.host_worker_results = true;
         c.worker_result_capacity = 1;
       },
       "Worker-result buffer is too small"},
      {"worker results fit the ring's workers",
       [](Call& c) {
         c.config.worker_count = 8;
         c.ring = testing::Ring(2);
         c.worker_results.resize(2);
         c.host_worker_results = true;
         // Two records are enough, because the check uses the capped worker count and not the
         // configured 8.
         c.worker_result_capacity = 2;
       },
       nullptr},
  };
  // Powers of two from 512 to 65536 pass. Block and ring are matched to each sector so that the
  // later alignment checks pass too.
  for (uint32_t sector : {512u, 4096u, 65536u}) {
    cases.push_back({"sector accepted",
                     [sector](Call& c) { AlignedDirect(c, sector); }, nullptr});
  }
  // Covers zero, powers of two just outside the range, neighbours of valid sizes, and values in
  // range that are not powers of two. The block stays at 4096, so the sector check must come
  // first: 131072 would otherwise be reported as a block that is not aligned.
  for (uint32_t sector : {0u, 256u, 511u, 513u, 768u, 3072u, 65537u, 131072u}) {
    cases.push_back(
        {"sector rejected", [sector](Call& c) { Direct(c, sector); }, kSector});
  }
  return cases;
}

TEST(ValidationTest, EveryCheckInItsOrder) {
  for (const Case& test_case : Cases()) {
    SCOPED_TRACE(test_case.name);
    ContextHolder context;
    Call call;
    test_case.edit(call);
    korvane_native_result result = testing::FreshResult();
    if (test_case.message == nullptr) {
      // Passing cases stop at the claim, so that nothing runs.
      ValidatedRun validated{};
      RunArguments args = call.Arguments(context.get(), &result);
      // Success includes the claim, so from here on the test holds the context and whatever
      // validated owns.
      ASSERT_EQ(ValidateRun(args, &validated), KORVANE_NATIVE_OK)
          << result.message;
      EXPECT_EQ(context.get()->running, 1u);
      // The pages belong to the test only when validation allocated them. A host array lives in
      // the Call's vector and must not be freed here.
      if (validated.internal_worker_results) {
        os::FreePages(validated.worker_results);
      }
      // No run follows to end the claim, so it is given back before ContextHolder destroys the
      // context.
      ReleaseContext(context.get());
      continue;
    }
    // Set beforehand because a claim clears it. Finding it still 1 at the end proves that the
    // rejected call never claimed the context.
    context.get()->cancel_requested = 1;
    const uint32_t status = RunIocp(call.Arguments(context.get(), &result));
    EXPECT_EQ(status, KORVANE_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(result.status, KORVANE_NATIVE_INVALID_ARGUMENT);
    EXPECT_STREQ(result.message, test_case.message);
    // A rejected call still fills in the result's header, unlike the guard cases further down,
    // which write nothing.
    EXPECT_EQ(result.struct_size, KORVANE_NATIVE_RESULT_SIZE);
    EXPECT_EQ(result.api_version, KORVANE_NATIVE_API_VERSION);
    EXPECT_EQ(result.os_error, 0u);
    EXPECT_EQ(result.worker_count, 0u);
    EXPECT_EQ(context.get()->running, 0u);
    EXPECT_EQ(context.get()->cancel_requested, 1u);  // Not touched.
  }
}

TEST(ValidationTest, WorkerCountIsTheSmallerOfWorkersAndRing) {
  ContextHolder context;
  Call call;
  call.config.worker_count = 8;
  // Three offsets for eight workers: the smaller number, 3, becomes the worker count.
  call.ring = testing::Ring(3);
  korvane_native_result result = testing::FreshResult();
  ValidatedRun validated{};
  ASSERT_EQ(ValidateRun(call.Arguments(context.get(), &result), &validated),
            KORVANE_NATIVE_OK);
  EXPECT_EQ(validated.worker_count, 3u);
  // No host array was passed, so validation allocated one, which has to be freed below.
  EXPECT_TRUE(validated.internal_worker_results);
  os::FreePages(validated.worker_results);
  ReleaseContext(context.get());
}

TEST(ValidationTest, TheGuardWritesNothing) {
  ContextHolder context;
  korvane_native_config config = NullTargetConfig();
  std::vector<uint64_t> ring = testing::Ring(1);
  struct Guard {
    const char* name;
    bool null_context, null_path, null_result;
    uint32_t struct_size;
  };
  // The sizes 383 and 385 sit on either side of the accepted 384, so a result that is too large is
  // refused just like one that is too small.
  for (const Guard& guard : {Guard{"null context", true, false, false, 384},
                             Guard{"null path", false, true, false, 384},
                             Guard{"size 383", false, false, false, 383},
                             Guard{"size 385", false, false, false, 385},
                             Guard{"size 0", false, false, false, 0}}) {
    SCOPED_TRACE(guard.name);
    korvane_native_result result;
    // A nonzero pattern makes any stray write visible, even one that stores zeros. The size is set
    // afterwards, and the copy is taken last so that the comparison includes it.
    std::memset(&result, 0xAB, sizeof(result));
    result.struct_size = guard.struct_size;
    korvane_native_result before = result;
    EXPECT_EQ(
        korvane_native_run_iocp(
            guard.null_context ? nullptr : context.get(),
            guard.null_path ? nullptr : testing::kUnusedPath, ring.data(),
            ring.size(), &config, &result, nullptr, 0, nullptr, 0, nullptr, 0),
        KORVANE_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(std::memcmp(&result, &before, sizeof(result)), 0);
  }
  // With no result there is nothing to compare, so the returned status is the only report.
  EXPECT_EQ(korvane_native_run_iocp(context.get(), testing::kUnusedPath,
                                    ring.data(), ring.size(), &config, nullptr,
                                    nullptr, 0, nullptr, 0, nullptr, 0),
            KORVANE_NATIVE_INVALID_ARGUMENT);
}

TEST(ValidationTest, ABusyContextIsReportedOnlyAfterEveryCheck) {
  fault::ScopedFaults faults;
  ContextHolder context;
  // The test's own claim stands in for a run in progress, which makes the busy state certain
  // without a second thread.
  ASSERT_TRUE(ClaimContext(context.get()));
  const int64_t pages = fault::LivePages();
  const uint64_t allocations = fault::Calls(fault::Call::kAllocatePages);

  Call call;
  korvane_native_result result = testing::FreshResult();
  EXPECT_EQ(RunIocp(call.Arguments(context.get(), &result)),
            KORVANE_NATIVE_BUSY);
  EXPECT_STREQ(result.message, "Context is already running");
  EXPECT_EQ(result.os_error, 0u);
  // The internal worker-result array was allocated and released again.
  EXPECT_EQ(fault::Calls(fault::Call::kAllocatePages) - allocations, 1u);
  EXPECT_EQ(fault::LivePages(), pages);

  // The context is still claimed, yet the mode error is reported instead of busy, so the checks
  // come before the attempt to claim.
  call.config.io_mode = 2;
  result = testing::FreshResult();
  EXPECT_EQ(RunIocp(call.Arguments(context.get(), &result)),
            KORVANE_NATIVE_INVALID_ARGUMENT);
  EXPECT_STREQ(result.message, "Invalid I/O mode");
  ReleaseContext(context.get());
}

TEST(ValidationTest, InternalWorkerResultsThatCannotBeHad) {
  fault::ScopedFaults faults;
  ContextHolder context;
  // Armed after the context exists, so the failure meets the worker-result allocation and not the
  // creation of the context.
  fault::Fail(fault::Call::kAllocatePages, 12);
  Call call;
  korvane_native_result result = testing::FreshResult();
  EXPECT_EQ(RunIocp(call.Arguments(context.get(), &result)),
            KORVANE_NATIVE_OUT_OF_MEMORY);
  EXPECT_STREQ(result.message, "Internal worker-result allocation failed");
  // The injected code 12 is not passed on; running out of memory is reported by status and message
  // alone.
  EXPECT_EQ(result.os_error, 0u);
  EXPECT_EQ(context.get()->running, 0u);
}

}  // namespace
}  // namespace kni
