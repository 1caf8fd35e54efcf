// The shipped DLL as a host sees it: loaded with LoadLibraryW, its nine
// functions found with GetProcAddress, and driven through whole runs. Covers
// the null target, a write and a read of a scratch file, cancel and destroy
// while reads wait on a named pipe that nobody writes (the completion-port
// and the queue-depth-1 paths), that runs leave no handle behind, and a short
// stress of cancel and destroy at random moments.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "korvane_native_io.h"
#include "support/engine_support.h"
#include "support/files.h"
#include "support/stalled_target.h"

namespace {

using namespace std::chrono_literals;
using kni::testing::FreshResult;
using kni::testing::NullTargetConfig;
using kni::testing::Ring;

constexpr uint32_t kBlock = 4096;

// The nine exports, each found by name.
struct Library {
  HMODULE module = nullptr;
  decltype(&korvane_native_api_version) api_version = nullptr;
  decltype(&korvane_native_config_size) config_size = nullptr;
  decltype(&korvane_native_result_size) result_size = nullptr;
  decltype(&korvane_native_worker_result_size) worker_result_size = nullptr;
  decltype(&korvane_native_throughput_window_size) window_size = nullptr;
  decltype(&korvane_native_create_context) create_context = nullptr;
  decltype(&korvane_native_cancel) cancel = nullptr;
  decltype(&korvane_native_destroy_context) destroy_context = nullptr;
  decltype(&korvane_native_run_iocp) run = nullptr;
};

template <typename Function>
void Find(HMODULE module, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(
      reinterpret_cast<void*>(::GetProcAddress(module, name)));
  EXPECT_NE(*function, nullptr) << name;
}

class DllHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.module = ::LoadLibraryW(L"korvane_native_io.dll");
    ASSERT_NE(lib_.module, nullptr) << ::GetLastError();
    Find(lib_.module, "korvane_native_api_version", &lib_.api_version);
    Find(lib_.module, "korvane_native_config_size", &lib_.config_size);
    Find(lib_.module, "korvane_native_result_size", &lib_.result_size);
    Find(lib_.module, "korvane_native_worker_result_size",
         &lib_.worker_result_size);
    Find(lib_.module, "korvane_native_throughput_window_size",
         &lib_.window_size);
    Find(lib_.module, "korvane_native_create_context", &lib_.create_context);
    Find(lib_.module, "korvane_native_cancel", &lib_.cancel);
    Find(lib_.module, "korvane_native_destroy_context", &lib_.destroy_context);
    Find(lib_.module, "korvane_native_run_iocp", &lib_.run);
    ASSERT_FALSE(HasFailure());
  }

  void TearDown() override {
    if (lib_.module != nullptr) ::FreeLibrary(lib_.module);
  }

  // One run on `context` with a worker-result array, returning its status.
  uint32_t Run(korvane_native_context* context, const wchar_t* path,
               const korvane_native_config& config,
               const std::vector<uint64_t>& ring,
               korvane_native_result* result) {
    std::vector<korvane_native_worker_result> workers(
        KORVANE_NATIVE_MAX_WORKERS);
    *result = FreshResult();
    return lib_.run(context, path, ring.data(), ring.size(), &config, result,
                    workers.data(), static_cast<uint32_t>(workers.size()),
                    nullptr, 0, nullptr, 0);
  }

  static korvane_native_config FileConfig(uint32_t io_mode, uint32_t depth,
                                          uint32_t workers) {
    korvane_native_config config = NullTargetConfig();
    config.flags = 0;
    config.io_mode = io_mode;
    config.block_size = kBlock;
    config.queue_depth = depth;
    config.worker_count = workers;
    return config;
  }

  Library lib_;
};

TEST_F(DllHostTest, AnswersItsConstants) {
  EXPECT_EQ(lib_.api_version(), KORVANE_NATIVE_API_VERSION);
  EXPECT_EQ(lib_.config_size(), KORVANE_NATIVE_CONFIG_SIZE);
  EXPECT_EQ(lib_.result_size(), KORVANE_NATIVE_RESULT_SIZE);
  EXPECT_EQ(lib_.worker_result_size(), KORVANE_NATIVE_WORKER_RESULT_SIZE);
  EXPECT_EQ(lib_.window_size(), KORVANE_NATIVE_THROUGHPUT_WINDOW_SIZE);
  EXPECT_EQ(lib_.cancel(nullptr), KORVANE_NATIVE_INVALID_ARGUMENT);
  EXPECT_EQ(lib_.destroy_context(nullptr), KORVANE_NATIVE_INVALID_ARGUMENT);
}

// Null target, a write and a read of a scratch file, twice over, on one
// context; the process has as many handles afterwards as before.
TEST_F(DllHostTest, RunsLeaveNothingBehind) {
  kni::testing::ScratchDir dir;
  const auto path = dir / "target";
  kni::testing::MakeFile(path, 16 * kBlock, 0xEE);
  const std::wstring target = path.wstring();
  korvane_native_context* context = lib_.create_context();
  ASSERT_NE(context, nullptr);
  DWORD handles_before = 0;
  ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &handles_before));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    korvane_native_result result;
    const std::vector<uint64_t> ring = Ring(16, kBlock);
    EXPECT_EQ(Run(context, L"unused", NullTargetConfig(), ring, &result),
              KORVANE_NATIVE_OK);
    EXPECT_EQ(result.operations_completed, 16u);

    // Zero payload over blocks 2 and 5, then a read of every block.
    const std::vector<uint64_t> written = {2 * kBlock, 5 * kBlock};
    EXPECT_EQ(
        Run(context, target.c_str(), FileConfig(1, 2, 1), written, &result),
        KORVANE_NATIVE_OK)
        << result.message;
    EXPECT_EQ(result.bytes_transferred, 2u * kBlock);
    for (uint32_t depth : {1u, 4u}) {
      EXPECT_EQ(
          Run(context, target.c_str(), FileConfig(0, depth, 2), ring, &result),
          KORVANE_NATIVE_OK)
          << result.message;
      EXPECT_EQ(result.bytes_transferred, 16u * kBlock);
    }
  }
  const std::vector<uint8_t> bytes = kni::testing::ReadBytes(path);
  ASSERT_EQ(bytes.size(), 16u * kBlock);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const size_t block = i / kBlock;
    ASSERT_EQ(bytes[i], block == 2 || block == 5 ? 0 : 0xEE) << i;
  }
  DWORD handles_after = 0;
  ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &handles_after));
  EXPECT_EQ(handles_after, handles_before);
  EXPECT_EQ(lib_.destroy_context(context), KORVANE_NATIVE_OK);
}

// Reads on a pipe that is never written wait until the run is cancelled or
// its context destroyed; either ends the run at once with status 1.
TEST_F(DllHostTest, CancelAndDestroyEndReadsThatNeverComplete) {
  struct Case {
    const char* name;
    uint32_t depth;
    bool destroy;
  };
  for (const Case& c :
       {Case{"port, cancel", 4, false}, Case{"queue depth 1, cancel", 1, false},
        Case{"port, destroy", 4, true},
        Case{"queue depth 1, destroy", 1, true}}) {
    SCOPED_TRACE(c.name);
    kni::testing::StalledTarget pipe;
    const std::wstring path(pipe.path().begin(), pipe.path().end());
    korvane_native_context* context = lib_.create_context();
    ASSERT_NE(context, nullptr);
    korvane_native_result result;
    const korvane_native_config config = FileConfig(0, c.depth, 1);
    const std::vector<uint64_t> ring = Ring(64, kBlock);
    auto run = std::async(std::launch::async, [&] {
      return Run(context, path.c_str(), config, ring, &result);
    });
    // The reads are waiting (the run cannot end on its own).
    EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.destroy ? lib_.destroy_context(context) : lib_.cancel(context),
              KORVANE_NATIVE_OK);
    if (run.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      pipe.Write(size_t{64} * kBlock);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(run.get(), KORVANE_NATIVE_CANCELLED);
    EXPECT_STREQ(result.message, "cancelled");
    EXPECT_GT(result.operations_submitted, 0u);
    EXPECT_EQ(result.operations_completed, 0u);
    if (!c.destroy) {
      EXPECT_EQ(lib_.destroy_context(context), KORVANE_NATIVE_OK);
    }
  }
}

// Timed null-target runs and reads that never complete, cancelled at random
// moments, and destroyed at a random moment once the run is seen to be
// under way (a host cannot know sooner that its call has entered the
// library: the first throughput window tells, or for a stalled read the
// call's return).
TEST_F(DllHostTest, CancelAndDestroyAtRandomMoments) {
  std::mt19937 random(std::random_device{}());
  DWORD handles_before = 0;
  ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &handles_before));
  constexpr int kIterations = 100;
  for (int i = 0; i < kIterations && !HasFailure(); ++i) {
    SCOPED_TRACE(i);
    const bool stalled = random() % 3 == 0;
    kni::testing::StalledTarget pipe;
    const std::wstring pipe_path(pipe.path().begin(), pipe.path().end());
    korvane_native_config config =
        stalled ? FileConfig(0, random() % 2 == 0 ? 1 : 4, 1)
                : NullTargetConfig();
    std::vector<korvane_native_throughput_window> windows(64);
    if (!stalled) {
      config.min_seconds = 0.05;
      config.max_seconds = 0.05;
      config.throughput_window_bytes = kBlock;
    }
    korvane_native_context* context = lib_.create_context();
    ASSERT_NE(context, nullptr);
    const std::vector<uint64_t> ring = Ring(64, kBlock);
    std::vector<korvane_native_worker_result> workers(1);
    korvane_native_result result = FreshResult();
    auto run = std::async(std::launch::async, [&] {
      return lib_.run(
          context, stalled ? pipe_path.c_str() : L"unused", ring.data(),
          ring.size(), &config, &result, workers.data(), 1, nullptr, 0,
          stalled ? nullptr : windows.data(), stalled ? 0 : windows.size());
    });
    const auto under_way = [&] {
      return run.wait_for(0s) == std::future_status::ready ||
             (!stalled &&
              std::atomic_ref<uint64_t>(windows[0].bytes).load() != 0);
    };
    const auto pause = [&] {
      for (uint32_t spin = random() % 20000; spin > 0; --spin) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
      }
    };
    const bool destroy = !stalled && random() % 2 == 0;
    if (destroy) {
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (!under_way() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
      }
      pause();
      EXPECT_EQ(lib_.destroy_context(context), KORVANE_NATIVE_OK);
    } else {
      // A request that comes before the call's claim is cleared by it, so
      // a stalled read is asked again until its run has ended.
      do {
        pause();
        EXPECT_EQ(lib_.cancel(context), KORVANE_NATIVE_OK);
      } while (stalled && run.wait_for(20ms) != std::future_status::ready);
    }
    if (run.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      pipe.Write(size_t{64} * kBlock);
    }
    const uint32_t status = run.get();
    EXPECT_TRUE(status == KORVANE_NATIVE_OK ||
                status == KORVANE_NATIVE_CANCELLED)
        << status << " " << result.message;
    if (stalled) EXPECT_EQ(status, KORVANE_NATIVE_CANCELLED);
    if (!destroy) {
      EXPECT_EQ(lib_.destroy_context(context), KORVANE_NATIVE_OK);
    }
  }
  DWORD handles_after = 0;
  ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &handles_after));
  // The pipes' server ends are closed again too.
  EXPECT_EQ(handles_after, handles_before);
}

}  // namespace
