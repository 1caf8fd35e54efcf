// Cancelling I/O that would never finish, from another thread, on Windows:
// a read from a named pipe nobody writes to stays pending until CancelIoEx
// aborts it. Covers the port path (the aborted read is dequeued) and the
// no-port path (the owner waits in GetOverlappedResult).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/os.h"

namespace kni {
namespace {

constexpr uint32_t kBoundMs = 5000;

// The server end of a fresh pipe, and the client end opened through the
// platform layer with overlapped I/O, as the engine opens its targets.
class PipeCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\kni-cancel-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial.fetch_add(1));
    server_ = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
        nullptr);
    ASSERT_NE(server_, INVALID_HANDLE_VALUE) << ::GetLastError();
    file_ = os::OpenFile(name.c_str(), os::kGenericRead | os::kGenericWrite,
                         os::kFileShareRead | os::kFileShareWrite,
                         os::kOpenExisting, os::kFileFlagOverlapped);
    ASSERT_NE(file_, nullptr) << os::LastError();
  }

  void TearDown() override {
    if (file_ != nullptr) os::CloseFile(file_);
    if (server_ != INVALID_HANDLE_VALUE) ::CloseHandle(server_);
  }

  // Starts a read that only cancellation, or the watchdog, can finish.
  void StartPendingRead() {
    EXPECT_FALSE(os::ReadFile(file_, buffer_, sizeof(buffer_), &overlapped_));
    ASSERT_EQ(os::LastError(), os::kErrorIoPending);
  }

  HANDLE server_ = INVALID_HANDLE_VALUE;
  os::File* file_ = nullptr;
  os::Overlapped overlapped_ = {};
  unsigned char buffer_[16] = {};
};

// Cancels the file's I/O from its own thread after a short delay. Should the
// cancellation not end the owner's wait within the bound, it writes to the
// pipe so that the read completes and the test fails instead of hanging.
struct Canceller {
  os::File* file;
  HANDLE server;
  os::Event* owner_done;
  bool cancel_returned = false;
  bool watchdog_fired = false;
};

uint32_t CancelThenWatch(void* arg) {
  auto* canceller = static_cast<Canceller*>(arg);
  ::Sleep(50);
  canceller->cancel_returned = os::CancelIoEx(canceller->file);
  if (os::WaitForEvent(canceller->owner_done, kBoundMs) !=
      os::WaitResult::kSignaled) {
    canceller->watchdog_fired = true;
    static const char kUnblock[] = "x";
    OVERLAPPED write = {};
    DWORD written = 0;
    ::WriteFile(canceller->server, kUnblock, 1, nullptr, &write);
    ::GetOverlappedResult(canceller->server, &write, &written, TRUE);
  }
  return 0;
}

// Runs `wait` on this thread while another thread cancels the file's I/O.
template <typename Wait>
void WaitWhileCancelled(os::File* file, HANDLE server, Wait wait) {
  os::Event* done = os::CreateManualEvent(false);
  ASSERT_NE(done, nullptr);
  Canceller canceller{file, server, done};
  os::Thread* thread = os::CreateThread(CancelThenWatch, &canceller);
  ASSERT_NE(thread, nullptr);
  const uint64_t start = os::TickCountMs();
  wait();
  const uint64_t waited = os::TickCountMs() - start;
  os::SetEvent(done);
  EXPECT_TRUE(os::JoinThread(thread));
  os::CloseThread(thread);
  os::CloseEvent(done);
  EXPECT_TRUE(canceller.cancel_returned);
  EXPECT_FALSE(canceller.watchdog_fired) << "the cancellation did not end it";
  EXPECT_LT(waited, uint64_t{kBoundMs});
}

TEST_F(PipeCancelTest, CancelFromAnotherThreadCompletesThroughThePort) {
  os::Port* port = os::CreatePort(file_);
  ASSERT_NE(port, nullptr) << os::LastError();
  StartPendingRead();
  os::CompletionEntry entry = {};
  uint32_t removed = 0;
  WaitWhileCancelled(file_, server_, [&] {
    ASSERT_TRUE(os::DequeueCompletions(port, &entry, 1, &removed, kBoundMs * 2))
        << os::LastError();
  });
  ASSERT_EQ(removed, 1u);
  EXPECT_EQ(entry.overlapped, &overlapped_);
  EXPECT_EQ(entry.bytes_transferred, 0u);
  uint32_t bytes = 99;
  EXPECT_FALSE(os::GetOverlappedResult(file_, &overlapped_, &bytes, false));
  EXPECT_EQ(os::LastError(), os::kErrorOperationAborted);
  EXPECT_EQ(bytes, 0u);
  os::ClosePort(port);
}

TEST_F(PipeCancelTest, CancelFromAnotherThreadEndsAWaitWithoutAPort) {
  StartPendingRead();
  bool finished = true;
  uint32_t error = 0;
  uint32_t bytes = 99;
  WaitWhileCancelled(file_, server_, [&] {
    finished = os::GetOverlappedResult(file_, &overlapped_, &bytes, true);
    error = os::LastError();
  });
  EXPECT_FALSE(finished);
  EXPECT_EQ(error, os::kErrorOperationAborted);
  EXPECT_EQ(bytes, 0u);
}

}  // namespace
}  // namespace kni
