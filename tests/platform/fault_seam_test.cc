// Tests of the fault seam: which calls fail, what they report, the counters,
// the live-page count, the dequeue hook and Reset. They run against the real
// backend, so they hold on Linux and on Windows alike.
#include "platform/fault/fault_seam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "platform/os.h"
#include "support/files.h"

namespace kni {
namespace {

using fault::Call;

// Codes no real call in these tests reports.
constexpr uint32_t kInjected = 4242;
constexpr uint32_t kOtherInjected = 4343;

// Size asked of each page allocation, and the unit from which the scratch file's length is made.
constexpr uint64_t kPageBytes = 4096;

// Copies the ASCII name one character at a time into the platform's path type and ends it with a
// zero. The vector owns the characters, so a caller must keep it alive for as long as it uses
// data().
std::vector<os::PathChar> Path(const char* ascii) {
  std::vector<os::PathChar> path;
  for (const char* c = ascii; *c != '\0'; ++c) path.push_back(*c);
  path.push_back(0);
  return path;
}

// Thread body whose argument must point to a std::atomic<int> that outlives the thread. The
// counter shows whether a created thread really ran.
uint32_t CountRuns(void* runs) {
  static_cast<std::atomic<int>*>(runs)->fetch_add(1);
  return 0;
}

// Real objects for the calls to act on, made before the seam is reset so
// that every test starts with zero counts.
class FaultSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The event starts signaled, which the first wait in ForwardedCallsKeepTheBackendsOutcome
    // relies on.
    event_ = os::CreateManualEvent(true);
    port_ = os::CreatePort(nullptr);
    ASSERT_NE(event_, nullptr);
    ASSERT_NE(port_, nullptr);
    fault::Reset();
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when an assertion in SetUp has stopped it, so either pointer
    // can still be null here.
    if (port_ != nullptr) os::ClosePort(port_);
    if (event_ != nullptr) os::CloseEvent(event_);
  }

  // Takes whatever the port holds right now.
  uint32_t Drain() {
    // The zero timeout makes this a poll. An empty port and a failed dequeue both give 0, so a
    // test that must tell them apart needs a second call. One call takes at most 8 packets.
    os::CompletionEntry entries[8] = {};
    uint32_t removed = 0;
    if (!os::DequeueCompletions(port_, entries, 8, &removed, 0)) return 0;
    return removed;
  }

  // Clears rules again when the fixture is destroyed, after TearDown, so that a kForever rule set
  // by one test cannot reach the next one.
  fault::ScopedFaults faults_;
  os::Event* event_ = nullptr;
  os::Port* port_ = nullptr;
};

// One row per fallible call. The function is a plain pointer, so the lambdas below capture nothing
// and get the fixture's event and port as arguments, whether they use them or not.
struct FallibleCase {
  Call call;
  const char* name;
  // Makes the call once and tells whether it returned its failure value.
  bool (*returns_failure)(os::Event* event, os::Port* port);
};

// Rows stand in the order of Call, because the test uses the row index as the enum value. They are
// meant to run only with a failing rule in force: several pass null handles, and results are
// compared but not kept or released.
const FallibleCase kFallibleCases[] = {
    {Call::kAllocatePages, "AllocatePages",
     [](os::Event*, os::Port*) {
       return os::AllocatePages(kPageBytes) == nullptr;
     }},
    {Call::kCreateManualEvent, "CreateManualEvent",
     [](os::Event*, os::Port*) {
       return os::CreateManualEvent(false) == nullptr;
     }},
    {Call::kSetEvent, "SetEvent",
     [](os::Event* event, os::Port*) { return !os::SetEvent(event); }},
    {Call::kResetEvent, "ResetEvent",
     [](os::Event* event, os::Port*) { return !os::ResetEvent(event); }},
    {Call::kWaitForEvent, "WaitForEvent",
     [](os::Event* event, os::Port*) {
       // A zero wait on a working event ends as signaled or timed out, so kFailed sets the
       // injected failure apart from both ordinary outcomes.
       return os::WaitForEvent(event, 0) == os::WaitResult::kFailed;
     }},
    {Call::kCreateThread, "CreateThread",
     [](os::Event*, os::Port*) {
       // Static, so that the counter would still exist if a thread did start and outlived this
       // lambda.
       static std::atomic<int> runs{0};
       return os::CreateThread(CountRuns, &runs) == nullptr;
     }},
    {Call::kJoinThread, "JoinThread",
     [](os::Event*, os::Port*) { return !os::JoinThread(nullptr); }},
    {Call::kOpenFile, "OpenFile",
     [](os::Event*, os::Port*) {
       // Opening a missing file fails by itself too, so the null result proves little here; the
       // check of the error code in the test is what shows that the failure was injected.
       const std::vector<os::PathChar> path = Path("kni-no-such-file");
       return os::OpenFile(path.data(), os::kGenericRead,
                           os::kFileShareRead | os::kFileShareWrite,
                           os::kOpenExisting,
                           os::kFileAttributeNormal) == nullptr;
     }},
    {Call::kGetFileSize, "GetFileSize",
     [](os::Event*, os::Port*) {
       int64_t size = -1;
       // The second condition checks that a failed query leaves the caller's size untouched: it
       // must still hold the -1 it began with.
       return !os::GetFileSize(nullptr, &size) && size == -1;
     }},
    {Call::kReadFile, "ReadFile",
     [](os::Event*, os::Port*) {
       unsigned char buffer[16];
       os::Overlapped overlapped = {};
       return !os::ReadFile(nullptr, buffer, sizeof(buffer), &overlapped);
     }},
    {Call::kWriteFile, "WriteFile",
     [](os::Event*, os::Port*) {
       const unsigned char buffer[16] = {};
       os::Overlapped overlapped = {};
       return !os::WriteFile(nullptr, buffer, sizeof(buffer), &overlapped);
     }},
    {Call::kGetOverlappedResult, "GetOverlappedResult",
     [](os::Event*, os::Port*) {
       os::Overlapped overlapped = {};
       uint32_t bytes = 0;
       return !os::GetOverlappedResult(nullptr, &overlapped, &bytes, false);
     }},
    {Call::kCancelIoEx, "CancelIoEx",
     [](os::Event*, os::Port*) { return !os::CancelIoEx(nullptr); }},
    {Call::kCreatePort, "CreatePort",
     [](os::Event*, os::Port*) { return os::CreatePort(nullptr) == nullptr; }},
    {Call::kPostCompletion, "PostCompletion",
     [](os::Event*, os::Port* port) {
       // Static for the same reason as the thread counter: a packet that did get queued would keep
       // this address after the lambda returns.
       static os::Overlapped overlapped = {};
       return !os::PostCompletion(port, 1, &overlapped);
     }},
    {Call::kDequeueCompletions, "DequeueCompletions",
     [](os::Event*, os::Port* port) {
       os::CompletionEntry entries[1] = {};
       uint32_t removed = 99;
       return !os::DequeueCompletions(port, entries, 1, &removed, 0);
     }},
    {Call::kWaitForOverlappedResult, "WaitForOverlappedResult",
     [](os::Event*, os::Port*) {
       os::Overlapped overlapped = {};
       uint32_t bytes = 0;
       return !os::WaitForOverlappedResult(nullptr, &overlapped, &bytes, 0);
     }},
};

// Together with the order check in the test below, this makes a new Call value without its own row
// an error instead of a silent gap.
static_assert(sizeof(kFallibleCases) / sizeof(kFallibleCases[0]) ==
                  static_cast<size_t>(Call::kCount),
              "one case per fallible call");

// Every fallible call, made to fail, returns its failure value with the
// chosen code, and is counted once while no other call is.
TEST_F(FaultSeamTest, EveryFallibleCallFailsWithTheChosenCode) {
  for (size_t i = 0; i < std::size(kFallibleCases); ++i) {
    const FallibleCase& row = kFallibleCases[i];
    SCOPED_TRACE(row.name);
    ASSERT_EQ(static_cast<size_t>(row.call), i) << "cases in enum order";
    // Drops the count left by the previous row, which the check of all counters below would
    // otherwise report.
    fault::Reset();
    // Each row gets its own code, 4242 for the first, 4243 for the second and so on, so a code
    // left over from an earlier row cannot pass for this one's.
    const uint32_t code = kInjected + static_cast<uint32_t>(i);
    fault::Fail(row.call, code);
    os::SetLastError(0);
    EXPECT_TRUE(row.returns_failure(event_, port_));
    EXPECT_EQ(os::LastError(), code);
    // Walks all the counters, so it also catches a call that is counted a second time under
    // another name.
    for (int other = 0; other < static_cast<int>(Call::kCount); ++other) {
      EXPECT_EQ(fault::Calls(static_cast<Call>(other)),
                other == static_cast<int>(i) ? 1u : 0u)
          << "call " << other;
    }
  }
}

// A failed call has no effect: nothing is allocated, no thread runs, no
// packet is queued or taken.
TEST_F(FaultSeamTest, FailedCallsDoNotReachTheBackend) {
  // The count is compared with a starting value because Reset does not set it back to zero.
  const int64_t pages = fault::LivePages();
  fault::Fail(Call::kAllocatePages, kInjected);
  EXPECT_EQ(os::AllocatePages(kPageBytes), nullptr);
  EXPECT_EQ(fault::LivePages(), pages);

  std::atomic<int> runs{0};
  fault::Fail(Call::kCreateThread, kInjected);
  EXPECT_EQ(os::CreateThread(CountRuns, &runs), nullptr);
  // Fail without further arguments covers just the next call, so this second CreateThread goes
  // through to the backend.
  os::Thread* thread = os::CreateThread(CountRuns, &runs);
  ASSERT_NE(thread, nullptr);
  // The join must come before runs is read; until then the thread may not have added its 1.
  EXPECT_TRUE(os::JoinThread(thread));
  os::CloseThread(thread);
  EXPECT_EQ(runs.load(), 1) << "only the forwarded CreateThread ran";

  os::Overlapped overlapped = {};
  fault::Fail(Call::kPostCompletion, kInjected);
  EXPECT_FALSE(os::PostCompletion(port_, 1, &overlapped));
  EXPECT_EQ(Drain(), 0u) << "the failed post queued nothing";

  ASSERT_TRUE(os::PostCompletion(port_, 1, &overlapped));
  // The packet is already queued, so the first Drain can return 0 only through the injected
  // failure. The second, past the rule's single call, must still find the packet.
  fault::Fail(Call::kDequeueCompletions, kInjected);
  EXPECT_EQ(Drain(), 0u);
  EXPECT_EQ(Drain(), 1u) << "the failed dequeue left the packet queued";
}

struct PatternCase {
  const char* name;
  int calls_before;  // Calls made before Fail; numbering starts after them.
  // First failing call, counted from 1, with times as the number of consecutive calls that fail.
  // With nth 2 and times 3, calls 2, 3 and 4 fail, which gives .FFF.. over six calls.
  uint64_t nth;
  uint64_t times;
  const char* outcome;  // One letter per call after Fail: F fails, . passes.
};

// Once, a later single call, a run of calls, from the Nth on, and nothing.
TEST_F(FaultSeamTest, RuleSelectsCallsByNumberCountedFromFail) {
  const PatternCase kCases[] = {
      {"next call once", 0, 1, 1, "F....."},
      {"third call once", 0, 3, 1, "..F..."},
      {"three from the second", 0, 2, 3, ".FFF.."},
      {"from the fourth on", 0, 4, fault::kForever, "...FFF"},
      {"every call", 0, 1, fault::kForever, "FFFFFF"},
      {"numbered from Fail, not Reset", 2, 1, 1, "F....."},
      {"times 0 adds nothing", 0, 1, 0, "......"},
  };
  for (const PatternCase& row : kCases) {
    SCOPED_TRACE(row.name);
    fault::Reset();
    // These calls move the counter before the rule exists. In the row with 2 of them, the third
    // call since Reset is the first since Fail and so the one that fails.
    for (int i = 0; i < row.calls_before; ++i)
      ASSERT_TRUE(os::SetEvent(event_));
    fault::Fail(Call::kSetEvent, kInjected, row.nth, row.times);
    std::string seen;
    // The length of the outcome string decides how many calls are made.
    for (size_t i = 0; row.outcome[i] != '\0'; ++i) {
      os::SetLastError(0);
      const bool ok = os::SetEvent(event_);
      seen += ok ? '.' : 'F';
      if (!ok) {
        EXPECT_EQ(os::LastError(), kInjected) << "call " << i + 1;
      }
    }
    EXPECT_EQ(seen, row.outcome);
    // The counter runs from Reset, unlike the rule's numbering: 2 calls before Fail and 6 after it
    // make 8.
    EXPECT_EQ(fault::Calls(Call::kSetEvent),
              row.calls_before + std::string(row.outcome).size());
  }
}

// Rules on one call add up; where they overlap the later rule's code wins.
TEST_F(FaultSeamTest, RulesAddUpAndTheLaterCodeWins) {
  // No call is made between the two Fail calls, so both rules number from the same point. The
  // first covers calls 1 and 2, the second calls 2 and 3; call 2 falls in both and must report
  // 4343.
  fault::Fail(Call::kResetEvent, kInjected, 1, 2);
  fault::Fail(Call::kResetEvent, kOtherInjected, 2, 2);
  // Zero stands for a call that succeeds, here the fourth, which lies past both windows.
  const uint32_t expected[] = {kInjected, kOtherInjected, kOtherInjected, 0};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i + 1);
    os::SetLastError(0);
    EXPECT_EQ(os::ResetEvent(event_), expected[i] == 0);
    if (expected[i] != 0) {
      EXPECT_EQ(os::LastError(), expected[i]);
    }
  }
}

// A rule on one call leaves the others alone, and a forwarded call reports
// the backend's own result and code.
TEST_F(FaultSeamTest, ForwardedCallsKeepTheBackendsOutcome) {
  fault::Fail(Call::kSetEvent, kInjected);
  EXPECT_EQ(os::WaitForEvent(event_, 0), os::WaitResult::kSignaled);
  // A wait does not clear a manual-reset event, so it has to be reset before the next wait can
  // time out.
  ASSERT_TRUE(os::ResetEvent(event_));
  EXPECT_EQ(os::WaitForEvent(event_, 0), os::WaitResult::kTimedOut);

  os::CompletionEntry entry = {};
  uint32_t removed = 0;
  // The port is empty, so this is a real timeout: the call returns false with the backend's own
  // code and without any rule on it.
  EXPECT_FALSE(os::DequeueCompletions(port_, &entry, 1, &removed, 0));
  EXPECT_EQ(os::LastError(), os::kWaitTimeout);
}

TEST_F(FaultSeamTest, CountsArePerCallAndIncludeFailedCalls) {
  fault::Fail(Call::kResetEvent, kInjected);
  for (int i = 0; i < 3; ++i) os::SetEvent(event_);
  // The rule makes the first of these two fail and lets the second through, yet both must be
  // counted.
  for (int i = 0; i < 2; ++i) os::ResetEvent(event_);
  EXPECT_EQ(fault::Calls(Call::kSetEvent), 3u);
  EXPECT_EQ(fault::Calls(Call::kResetEvent), 2u);
  EXPECT_EQ(fault::Calls(Call::kWaitForEvent), 0u);
}

TEST_F(FaultSeamTest, LivePagesCountsSuccessfulAllocationsLessFrees) {
  const int64_t base = fault::LivePages();
  void* pages[3] = {};
  for (void*& p : pages) {
    p = os::AllocatePages(kPageBytes);
    ASSERT_NE(p, nullptr);
  }
  EXPECT_EQ(fault::LivePages(), base + 3);
  fault::Fail(Call::kAllocatePages, kInjected);
  EXPECT_EQ(os::AllocatePages(kPageBytes), nullptr);
  EXPECT_EQ(fault::LivePages(), base + 3);
  os::FreePages(pages[1]);
  EXPECT_EQ(fault::LivePages(), base + 2);
  // Pages 0 and 2 are still allocated here. If Reset cleared the count, freeing them afterwards
  // would take it to -2 instead of back to base.
  fault::Reset();
  EXPECT_EQ(fault::LivePages(), base + 2) << "Reset keeps the page count";
  os::FreePages(pages[0]);
  os::FreePages(pages[2]);
  EXPECT_EQ(fault::LivePages(), base);
}

struct HookRecord {
  int calls = 0;
  uint32_t removed_seen = 0;
  uint32_t removed_after = 0;  // What the hook leaves as the count.
};

// Dequeue hook that notes the count it was given before overwriting it. It writes entries[0]
// without looking at the count, so it needs a dequeue with room for at least one entry.
void RewriteFirstEntry(os::CompletionEntry* entries, uint32_t* removed,
                       void* arg) {
  auto* record = static_cast<HookRecord*>(arg);
  ++record->calls;
  record->removed_seen = *removed;
  entries[0].overlapped = nullptr;
  entries[0].bytes_transferred = 7;
  *removed = record->removed_after;
}

// The hook sees each successful dequeue and what it writes is what the
// caller gets.
TEST_F(FaultSeamTest, DequeueHookRewritesEntriesAndCount) {
  // With 0 the dequeue still returns true but reports no entries, a result the hook can produce on
  // demand for code that has to cope with it.
  for (uint32_t removed_after : {1u, 0u}) {
    SCOPED_TRACE(removed_after);
    HookRecord record;
    record.removed_after = removed_after;
    // Set anew in each round because the record lives only for that round; the hook must not keep
    // pointing to the old one.
    fault::SetDequeueHook(RewriteFirstEntry, &record);
    os::Overlapped overlapped = {};
    ASSERT_TRUE(os::PostCompletion(port_, 100, &overlapped));
    os::CompletionEntry entries[4] = {};
    uint32_t removed = 0;
    // The packet was posted just before, so the timeout is only an upper limit. The posted 100
    // bytes must come back as the hook's 7.
    ASSERT_TRUE(os::DequeueCompletions(port_, entries, 4, &removed, 5000));
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.removed_seen, 1u);
    EXPECT_EQ(removed, removed_after);
    EXPECT_EQ(entries[0].overlapped, nullptr);
    EXPECT_EQ(entries[0].bytes_transferred, 7u);
  }
}

// Without a hook, or after Reset, the entries come back as queued.
TEST_F(FaultSeamTest, DequeueHookSkipsFailedDequeuesAndResetRemovesIt) {
  HookRecord record;
  fault::SetDequeueHook(RewriteFirstEntry, &record);
  os::CompletionEntry entry = {};
  uint32_t removed = 0;
  EXPECT_FALSE(os::DequeueCompletions(port_, &entry, 1, &removed, 0));
  os::Overlapped overlapped = {};
  ASSERT_TRUE(os::PostCompletion(port_, 100, &overlapped));
  // A packet is waiting this time, so only the rule can make the dequeue fail. The packet stays in
  // the port and is the one taken after Reset, with its own pointer and 100 bytes.
  fault::Fail(Call::kDequeueCompletions, kInjected);
  EXPECT_FALSE(os::DequeueCompletions(port_, &entry, 1, &removed, 0));
  EXPECT_EQ(record.calls, 0) << "neither a timeout nor an injected failure";

  fault::Reset();
  ASSERT_TRUE(os::DequeueCompletions(port_, &entry, 1, &removed, 5000));
  EXPECT_EQ(record.calls, 0);
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(entry.overlapped, &overlapped);
  EXPECT_EQ(entry.bytes_transferred, 100u);
}

// The size hook rewrites what a successful size query reports; a failed
// query does not run it, and Reset removes it.
TEST_F(FaultSeamTest, FileSizeHookRewritesTheSize) {
  testing::ScratchDir dir;
  testing::MakeFile(dir / "sized", 3 * kPageBytes);
  os::File* file =
      os::OpenFile(testing::ToNativePath(dir / "sized").c_str(),
                   os::kGenericRead, os::kFileShareRead | os::kFileShareWrite,
                   os::kOpenExisting, os::kFileAttributeNormal);
  ASSERT_NE(file, nullptr) << os::LastError();
  int calls = 0;
  // The lambda captures nothing, so its counter comes in through the argument pointer. It turns
  // 12288 into -12288, a size that no real file reports, so the result must come from the hook.
  fault::SetFileSizeHook(
      [](int64_t* size, void* calls) {
        ++*static_cast<int*>(calls);
        *size = -*size;
      },
      &calls);
  int64_t size = 0;
  ASSERT_TRUE(os::GetFileSize(file, &size));
  EXPECT_EQ(size, -int64_t{3 * kPageBytes});
  fault::Fail(Call::kGetFileSize, kInjected);
  EXPECT_FALSE(os::GetFileSize(file, &size));
  // Still 1 after two queries, because the second one failed and so did not run the hook.
  EXPECT_EQ(calls, 1);
  fault::Reset();
  ASSERT_TRUE(os::GetFileSize(file, &size));
  EXPECT_EQ(size, int64_t{3 * kPageBytes});
  EXPECT_EQ(calls, 1);
  os::CloseFile(file);
}

TEST_F(FaultSeamTest, ResetClearsRulesAndCounters) {
  // A rule without end, so the successful SetEvent at the end of the test can only mean that Reset
  // removed it.
  fault::Fail(Call::kSetEvent, kInjected, 1, fault::kForever);
  EXPECT_FALSE(os::SetEvent(event_));
  os::ResetEvent(event_);
  fault::Reset();
  for (int call = 0; call < static_cast<int>(Call::kCount); ++call) {
    EXPECT_EQ(fault::Calls(static_cast<Call>(call)), 0u) << "call " << call;
  }
  EXPECT_TRUE(os::SetEvent(event_));
}

TEST_F(FaultSeamTest, ScopedFaultsResetsOnConstructionAndDestruction) {
  fault::Fail(Call::kSetEvent, kInjected, 1, fault::kForever);
  {
    // The constructor drops the rule set outside this block; that rule is not restored when the
    // block ends.
    fault::ScopedFaults scoped;
    EXPECT_TRUE(os::SetEvent(event_)) << "the earlier rule is gone";
    fault::Fail(Call::kResetEvent, kInjected, 1, fault::kForever);
    EXPECT_FALSE(os::ResetEvent(event_));
  }
  EXPECT_TRUE(os::ResetEvent(event_)) << "the inner rule is gone";
  // SetEvent was called once inside the block, so a zero here shows that the destructor clears
  // counters as well as rules.
  EXPECT_EQ(fault::Calls(Call::kSetEvent), 0u);
}

// One instance is shared by all racing threads. They only read its fields and change the totals
// through the atomics, and it must outlive them, which the joins ensure.
struct RacerState {
  os::Event* event;
  int calls;
  std::atomic<int>* failures;
  std::atomic<int>* wrong_codes;
};

uint32_t CallSetEventRepeatedly(void* arg) {
  auto* state = static_cast<RacerState*>(arg);
  for (int i = 0; i < state->calls; ++i) {
    if (!os::SetEvent(state->event)) {
      state->failures->fetch_add(1);
      // The code is read on the failing thread right after its call, before another os call could
      // replace it. If the code were shared between threads, some readers could see a wrong value.
      if (os::LastError() != kInjected) state->wrong_codes->fetch_add(1);
    }
  }
  return 0;
}

// Calls from several threads at once: the rule's window holds exactly its
// number of calls, and each failing thread reads the code itself.
TEST_F(FaultSeamTest, ConcurrentCallsFailExactlyTheRulesWindow) {
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 500;
  // The window covers calls 100 to 349 of the 2000 made in all. It lies wholly inside that range,
  // so exactly 250 calls fail whichever threads happen to make them.
  fault::Fail(Call::kSetEvent, kInjected, 100, 250);
  std::atomic<int> failures{0};
  std::atomic<int> wrong_codes{0};
  RacerState state = {event_, kCallsPerThread, &failures, &wrong_codes};
  os::Thread* threads[kThreads] = {};
  for (os::Thread*& thread : threads) {
    thread = os::CreateThread(CallSetEventRepeatedly, &state);
    ASSERT_NE(thread, nullptr);
  }
  // All threads are joined before the totals are read, so the exact comparisons below see finished
  // counts.
  for (os::Thread* thread : threads) {
    EXPECT_TRUE(os::JoinThread(thread));
    os::CloseThread(thread);
  }
  EXPECT_EQ(failures.load(), 250);
  EXPECT_EQ(wrong_codes.load(), 0);
  // Failed calls are included, so the total is 4 times 500, not 2000 less the 250 failures.
  EXPECT_EQ(fault::Calls(Call::kSetEvent),
            uint64_t{kThreads * kCallsPerThread});
}

}  // namespace
}  // namespace kni
