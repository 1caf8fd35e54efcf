// Cancellation and destroy during runs whose reads never complete: a FIFO
// that the test keeps open for writing but never writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "api/context.h"
#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"
#include "support/engine_support.h"
#include "support/files.h"
#include "support/run_call.h"

namespace kni {
namespace {

using namespace std::chrono_literals;
using fault::Call;
using testing::RunCall;
using testing::ScratchDir;

// Keeps the FIFO open at both ends for its whole life and never writes to it. A read therefore
// finds a writer but no data, so it waits instead of seeing end of file.
class StalledFifo {
 public:
  explicit StalledFifo(const ScratchDir& dir) : path_(dir / "fifo") {
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    // Read-write, so that neither this open nor the library's blocks.
    writer_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(writer_, 0);
  }
  ~StalledFifo() { close(writer_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int writer_ = -1;
};

// Flags of 0 leave out the null target, so the reads really reach the FIFO. The 64 ring entries
// are more than the shapes below can have in flight, so work is still left when the run is
// stopped.
RunCall FifoRun(const StalledFifo& fifo, uint32_t depth, uint32_t workers) {
  RunCall call;
  call.path = testing::ToNativePath(fifo.path());
  call.config.flags = 0;
  call.config.queue_depth = depth;
  call.config.worker_count = workers;
  call.ring = testing::Ring(64);
  return call;
}

struct Shape {
  const char* name;
  uint32_t depth, workers;
};
// Depth 1 with one worker takes the path without a completion port. The other two shapes use
// ports, with one worker and with two.
const Shape kShapes[] = {
    {"queue depth 1", 1, 1}, {"completion port", 4, 1}, {"two workers", 2, 2}};

TEST(CancelTest, EndsARunWhoseReadsNeverComplete) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    ScratchDir dir;
    StalledFifo fifo(dir);
    testing::ContextHolder context;
    RunCall call = FifoRun(fifo, shape.depth, shape.workers);
    // The future is declared last and so destroyed first. Its destructor waits for the thread,
    // which keeps the captured references valid even when an assertion returns early.
    auto run =
        std::async(std::launch::async, [&] { return call.Run(context.get()); });
    // A timeout here shows that the run is blocked, and gives it time to submit the reads counted
    // below.
    EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(korvane_native_cancel(context.get()), KORVANE_NATIVE_OK);
    // The 5 s wait only catches a hang; the 2 s limit below is the real bound on how fast a cancel
    // must work.
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(run.get(), KORVANE_NATIVE_CANCELLED);
    EXPECT_STREQ(call.result.message, "cancelled");
    EXPECT_EQ(call.result.operations_completed, 0u);
    EXPECT_GT(call.result.operations_submitted, 0u);
    EXPECT_EQ(context.get()->handle_count, 0u);
  }
}

TEST(CancelTest, DestroyDuringARunCancelsAndWaitsForIt) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    ScratchDir dir;
    StalledFifo fifo(dir);
    // Created directly rather than through a holder, because the test itself ends the context's
    // life below.
    korvane_native_context* context = korvane_native_create_context();
    ASSERT_NE(context, nullptr);
    RunCall call = FifoRun(fifo, shape.depth, shape.workers);
    auto run =
        std::async(std::launch::async, [&] { return call.Run(context); });
    EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
    // Destroy runs on its own thread so that the wait for it can be bounded too.
    auto destroy = std::async(std::launch::async, [&] {
      return korvane_native_destroy_context(context);
    });
    ASSERT_EQ(destroy.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(destroy.get(), KORVANE_NATIVE_OK);
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(run.get(), KORVANE_NATIVE_CANCELLED);
  }
}

// After a loop failure with reads still outstanding, and with cancellation
// refused, the drain gives up after about 3 s: the file and the port are
// closed, and the buffers the reads may still use are kept.
TEST(CancelTest, TeardownGivesUpOnIoThatNeverCompletes) {
  fault::ScopedFaults faults;
  ScratchDir dir;
  StalledFifo fifo(dir);
  testing::ContextHolder context;
  const int64_t pages = fault::LivePages();
  RunCall call = FifoRun(fifo, 4, 1);
  // Each cancel call is refused, so the outstanding reads have no way to end. The first dequeue
  // fails once with code 5, which must come back as os_error even after the long drain.
  fault::Fail(Call::kCancelIoEx, 1, 1, fault::kForever);
  fault::Fail(Call::kDequeueCompletions, 5, 1, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call.Run(context.get()), KORVANE_NATIVE_IO_FAILED);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound, a little under 3 s, proves that the drain did wait before giving up.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  EXPECT_STREQ(call.result.message, "GetQueuedCompletionStatusEx failed");
  EXPECT_EQ(call.result.os_error, 5u);
  EXPECT_EQ(fault::LivePages(), pages + 3);  // Data, slots, entries kept.
  EXPECT_EQ(context.get()->handle_count, 0u);
}

}  // namespace
}  // namespace kni
