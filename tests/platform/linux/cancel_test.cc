// Cancelling I/O through the Linux backend: reads from a FIFO that the test
// holds open for writing never finish on their own, so only CancelIoEx (or data
// the test writes) can complete them. Covers the port path and the no-port
// path, cancels from other threads and from the owner, and requests that had
// finished before the cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "support/elapsed.h"
#include "support/files.h"
#include "support/linux_fifo.h"
#include "support/os_thread.h"
#include "support/point_gate.h"

namespace kni {
namespace {

using namespace std::chrono_literals;
using Clock = testing::SteadyClock;
using testing::HeldFifo;
using testing::MillisecondsSince;
using testing::OsThread;
using testing::ScratchDir;

constexpr uint32_t kBoundMs = 5000;
constexpr uint32_t kReadSize = 16;
constexpr int kMaxReads = 8;

// Writes to the FIFO if the test has not stopped it within the bound, so that
// a wait the cancellation failed to end completes and the test fails instead
// of hanging.
class Watchdog {
 public:
  explicit Watchdog(const HeldFifo& fifo)
      : thread_([this, &fifo] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!stopped_changed_.wait_for(lock,
                                         std::chrono::milliseconds(kBoundMs),
                                         [this] { return stopped_; })) {
            fired_ = true;
            fifo.Write(std::string(kReadSize * kMaxReads, 'w'));
          }
        }) {}
  ~Watchdog() { Stop(); }

  // Returns whether the watchdog had to step in.
  bool Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    stopped_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_changed_;
  bool stopped_ = false;
  bool fired_ = false;
  std::thread thread_;
};

class PlatformLinuxCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = std::make_unique<HeldFifo>(dir_ / "fifo");
    file_ =
        os::OpenFile(testing::ToNativePath(fifo_->path()).c_str(),
                     os::kGenericRead, os::kFileShareRead | os::kFileShareWrite,
                     os::kOpenExisting, 0x50000080u);
    ASSERT_NE(file_, nullptr) << os::LastError();
  }

  void TearDown() override {
    os::CloseFile(file_);
    os::ClosePort(port_);
    file_ = nullptr;
    port_ = nullptr;
    fifo_.reset();
  }

  // A fresh FIFO and file, for the next case of a table.
  void Restart(bool with_port) {
    TearDown();
    SetUp();
    if (with_port) MakePort();
  }

  void MakePort() {
    port_ = os::CreatePort(file_);
    ASSERT_NE(port_, nullptr) << os::LastError();
  }

  void StartRead(int index) {
    overlapped_[index] = {};
    EXPECT_FALSE(
        os::ReadFile(file_, buffers_[index], kReadSize, &overlapped_[index]));
    EXPECT_EQ(os::LastError(), os::kErrorIoPending);
  }

  // Dequeues until `wanted` completions came or the bound ran out.
  std::vector<os::CompletionEntry> Dequeue(size_t wanted) {
    std::vector<os::CompletionEntry> all;
    os::CompletionEntry entries[kMaxReads];
    const auto start = Clock::now();
    while (all.size() < wanted && MillisecondsSince(start) < kBoundMs) {
      uint32_t removed = 0;
      if (os::DequeueCompletions(port_, entries, kMaxReads, &removed, 100)) {
        all.insert(all.end(), entries, entries + removed);
      } else {
        EXPECT_EQ(os::LastError(), os::kWaitTimeout);
      }
    }
    return all;
  }

  int IndexOf(const os::Overlapped* overlapped) const {
    return static_cast<int>(overlapped - overlapped_);
  }

  ScratchDir dir_;
  std::unique_ptr<HeldFifo> fifo_;
  os::File* file_ = nullptr;
  os::Port* port_ = nullptr;
  os::Overlapped overlapped_[kMaxReads] = {};
  uint8_t buffers_[kMaxReads][kReadSize] = {};
};

// A read that would never finish is aborted by a CancelIoEx from another
// thread, whether the cancel comes while the owner waits for it or before the
// owner has even entered the kernel, on both paths.
TEST_F(PlatformLinuxCancelTest, NeverEndingReadIsAbortedFromAnotherThread) {
  struct Case {
    const char* name;
    bool through_port;
    bool during_wait;
  };
  const Case kCases[] = {
      {"port, owner waiting in the dequeue", true, true},
      {"port, cancelled before the dequeue", true, false},
      {"no port, owner waiting for the result", false, true},
      {"no port, cancelled before the wait", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Restart(c.through_port);
    StartRead(0);
    bool cancelled = false;
    auto cancel = [&] {
      if (c.during_wait) std::this_thread::sleep_for(100ms);
      cancelled = os::CancelIoEx(file_);
    };
    std::unique_ptr<OsThread> canceller = std::make_unique<OsThread>(cancel);
    if (!c.during_wait) canceller->Join();

    Watchdog watchdog(*fifo_);
    const auto start = Clock::now();
    uint32_t bytes = 99;
    bool result = true;
    if (c.through_port) {
      std::vector<os::CompletionEntry> done = Dequeue(1);
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].overlapped, &overlapped_[0]);
      EXPECT_EQ(done[0].bytes_transferred, 0u);
      result = os::GetOverlappedResult(file_, &overlapped_[0], &bytes, false);
    } else {
      result = os::GetOverlappedResult(file_, &overlapped_[0], &bytes, true);
    }
    const uint32_t error = os::LastError();
    const int64_t elapsed = MillisecondsSince(start);
    EXPECT_FALSE(watchdog.Stop()) << "the cancellation did not end the wait";
    canceller->Join();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(result);
    EXPECT_EQ(error, os::kErrorOperationAborted);
    EXPECT_EQ(bytes, 0u);
    EXPECT_LT(elapsed, 2000);
  }
}

// A read that the cancel's epoch advance alone aborts, and that has completed
// by the time the cancel looks for outstanding I/O, was still found.
TEST_F(PlatformLinuxCancelTest, AReadTheAdvanceAbortsCountsAsFound) {
  MakePort();
  testing::PointGate gate(os::TestPoint::kCancelAdvanced);
  StartRead(0);
  bool found = false;
  OsThread canceller([&] { found = os::CancelIoEx(file_); });
  ASSERT_TRUE(gate.WaitHeld());
  // The owner's submission (on the ring) or a pool thread (in the fallback)
  // sees the advanced epoch and aborts the read while the cancel is held.
  const std::vector<os::CompletionEntry> done = Dequeue(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].internal, os::kErrorOperationAborted);
  gate.Release();
  canceller.Join();
  EXPECT_TRUE(found);
}

// CancelIoEx on the owner's own thread also catches reads it has prepared but
// not yet handed to the kernel.
TEST_F(PlatformLinuxCancelTest, OwnerThreadCancelCoversReadsNotYetSubmitted) {
  MakePort();
  for (int i = 0; i < 3; ++i) StartRead(i);
  EXPECT_TRUE(os::CancelIoEx(file_));
  const std::vector<os::CompletionEntry> done = Dequeue(3);
  ASSERT_EQ(done.size(), 3u);
  for (const os::CompletionEntry& entry : done) {
    EXPECT_EQ(entry.bytes_transferred, 0u);
    EXPECT_EQ(entry.internal, os::kErrorOperationAborted);
  }
}

// Reads that had already finished when the cancel came complete normally;
// only the one still waiting is aborted.
TEST_F(PlatformLinuxCancelTest, FinishedReadsCompleteNormally) {
  MakePort();
  fifo_->Write(std::string(2 * kReadSize, 'a'));
  for (int i = 0; i < 3; ++i) StartRead(i);
  // The first two find their data and finish; the cancel comes only once
  // both have been seen, because a backend that serves a stream's requests
  // one after another may not have started the second when the first is out.
  std::vector<os::CompletionEntry> done = Dequeue(2);
  ASSERT_EQ(done.size(), 2u);
  OsThread canceller([&] { os::CancelIoEx(file_); });
  canceller.Join();
  const std::vector<os::CompletionEntry> last = Dequeue(1);
  done.insert(done.end(), last.begin(), last.end());
  ASSERT_EQ(done.size(), 3u);
  int normal = 0;
  int aborted = 0;
  for (const os::CompletionEntry& entry : done) {
    uint32_t bytes = 0;
    const bool ok =
        os::GetOverlappedResult(file_, entry.overlapped, &bytes, false);
    if (ok) {
      ++normal;
      EXPECT_EQ(bytes, kReadSize);
      EXPECT_EQ(entry.bytes_transferred, kReadSize);
      EXPECT_EQ(buffers_[IndexOf(entry.overlapped)][0], 'a');
    } else {
      ++aborted;
      EXPECT_EQ(os::LastError(), os::kErrorOperationAborted);
      EXPECT_EQ(IndexOf(entry.overlapped), 2);
    }
  }
  EXPECT_EQ(normal, 2);
  EXPECT_EQ(aborted, 1);
}

// Two threads cancelling at once still complete every read exactly once.
TEST_F(PlatformLinuxCancelTest, ConcurrentCancelsCompleteEachReadOnce) {
  MakePort();
  for (int i = 0; i < kMaxReads; ++i) StartRead(i);
  os::CompletionEntry entry;
  uint32_t removed = 0;
  EXPECT_FALSE(os::DequeueCompletions(port_, &entry, 1, &removed, 50));
  {
    OsThread first([&] { os::CancelIoEx(file_); });
    OsThread second([&] { os::CancelIoEx(file_); });
  }
  std::vector<int> seen(kMaxReads, 0);
  for (const os::CompletionEntry& done : Dequeue(kMaxReads)) {
    ++seen[IndexOf(done.overlapped)];
    EXPECT_EQ(done.internal, os::kErrorOperationAborted);
  }
  EXPECT_TRUE(
      std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
  EXPECT_FALSE(os::DequeueCompletions(port_, &entry, 1, &removed, 200));
  EXPECT_EQ(os::LastError(), os::kWaitTimeout);
}

// Data written while a read waits completes it, on both paths.
TEST_F(PlatformLinuxCancelTest, DataArrivingLaterCompletesAWaitingRead) {
  for (const bool through_port : {true, false}) {
    SCOPED_TRACE(through_port ? "port" : "no port");
    Restart(through_port);
    StartRead(0);
    OsThread writer([&] {
      std::this_thread::sleep_for(100ms);
      fifo_->Write("later");
    });
    uint32_t bytes = 0;
    if (through_port) {
      const std::vector<os::CompletionEntry> done = Dequeue(1);
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].bytes_transferred, 5u);
      EXPECT_TRUE(
          os::GetOverlappedResult(file_, &overlapped_[0], &bytes, false));
    } else {
      EXPECT_TRUE(os::GetOverlappedResult(file_, &overlapped_[0], &bytes, true))
          << os::LastError();
    }
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(std::memcmp(buffers_[0], "later", 5), 0);
  }
}

// A cancel with nothing outstanding finds nothing, and I/O started after it
// is not affected.
TEST_F(PlatformLinuxCancelTest, IoStartedAfterACancelRunsNormally) {
  for (const bool through_port : {true, false}) {
    SCOPED_TRACE(through_port ? "port" : "no port");
    Restart(through_port);
    EXPECT_FALSE(os::CancelIoEx(file_));
    EXPECT_EQ(os::LastError(), static_cast<uint32_t>(ENOENT));
    fifo_->Write("fresh");
    StartRead(0);
    uint32_t bytes = 0;
    if (through_port) {
      ASSERT_EQ(Dequeue(1).size(), 1u);
      EXPECT_TRUE(
          os::GetOverlappedResult(file_, &overlapped_[0], &bytes, false))
          << os::LastError();
    } else {
      EXPECT_TRUE(os::GetOverlappedResult(file_, &overlapped_[0], &bytes, true))
          << os::LastError();
    }
    EXPECT_EQ(bytes, 5u);
  }
}

// While a port's read is in flight its result is not there yet, and waiting
// for it outside the port is refused rather than taking the completion away
// from the port.
TEST_F(PlatformLinuxCancelTest, ResultOfAPortReadInFlightIsIncomplete) {
  MakePort();
  StartRead(0);
  os::CompletionEntry entry;
  uint32_t removed = 0;
  EXPECT_FALSE(os::DequeueCompletions(port_, &entry, 1, &removed, 50));
  uint32_t bytes = 99;
  EXPECT_FALSE(os::GetOverlappedResult(file_, &overlapped_[0], &bytes, false));
  EXPECT_EQ(os::LastError(), static_cast<uint32_t>(EINPROGRESS));
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(os::GetOverlappedResult(file_, &overlapped_[0], &bytes, true));
  EXPECT_EQ(os::LastError(), static_cast<uint32_t>(EINVAL));
  EXPECT_TRUE(os::CancelIoEx(file_));
  ASSERT_EQ(Dequeue(1).size(), 1u);
}

}  // namespace
}  // namespace kni
