// Every descriptor and mapping the Linux backend takes is gone once its
// object is closed, also when I/O was still in flight, and closing never
// waits for that I/O.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/os.h"
#include "support/files.h"
#include "support/linux_fifo.h"
#include "support/linux_proc.h"

namespace kni {
namespace {

using Clock = std::chrono::steady_clock;
using testing::HeldFifo;
using testing::ScratchDir;

constexpr uint32_t kBlock = 4096;

// The mappings worth comparing. AddressSanitizer maps fresh memory for new
// allocations while freed memory waits in its quarantine, and both it and
// ThreadSanitizer map and unmap memory of their own as threads come and go
// (where io_uring is refused, a port starts I/O threads of its own, and the
// threads of earlier tests may still be ending), so under a sanitizer the
// count of all mappings moves without any leak and only the io_uring rings'
// mappings are compared; the other builds compare every mapping.
int ComparedMappings() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return testing::CountRingMappings();
#else
  return testing::CountMappings();
#endif
}

os::File* Open(const std::filesystem::path& path) {
  return os::OpenFile(testing::ToNativePath(path).c_str(), os::kGenericRead,
                      os::kFileShareRead | os::kFileShareWrite,
                      os::kOpenExisting, 0x50000080u);
}

// Buffers that reads left in flight at close may still name until the kernel
// has cancelled them: never on the stack.
uint8_t g_buffers[8][kBlock];

// One use of every kind of object the layer makes, each closed again.
void UseEverything(const std::filesystem::path& data, const HeldFifo& fifo) {
  os::Overlapped overlapped = {};
  uint32_t bytes = 0;
  os::CompletionEntry entries[8];
  uint32_t removed = 0;

  os::File* file = Open(data);
  ASSERT_NE(file, nullptr);
  os::Port* port = os::CreatePort(file);
  ASSERT_NE(port, nullptr);
  EXPECT_FALSE(os::ReadFile(file, g_buffers[0], kBlock, &overlapped));
  EXPECT_TRUE(os::DequeueCompletions(port, entries, 8, &removed, 5000));
  os::CloseFile(file);
  os::ClosePort(port);

  file = Open(data);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(os::ReadFile(file, g_buffers[0], kBlock, &overlapped));
  EXPECT_TRUE(os::GetOverlappedResult(file, &overlapped, &bytes, true));
  os::CloseFile(file);

  // A FIFO read, cancelled and drained.
  file = Open(fifo.path());
  ASSERT_NE(file, nullptr);
  port = os::CreatePort(file);
  ASSERT_NE(port, nullptr);
  EXPECT_FALSE(os::ReadFile(file, g_buffers[1], kBlock, &overlapped));
  EXPECT_FALSE(os::DequeueCompletions(port, entries, 8, &removed, 30));
  EXPECT_TRUE(os::CancelIoEx(file));
  EXPECT_TRUE(os::DequeueCompletions(port, entries, 8, &removed, 5000));
  os::CloseFile(file);
  os::ClosePort(port);

  port = os::CreatePort(nullptr);
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(os::PostCompletion(port, 1, &overlapped));
  EXPECT_TRUE(os::DequeueCompletions(port, entries, 8, &removed, 0));
  os::ClosePort(port);

  os::Event* event = os::CreateManualEvent(true);
  ASSERT_NE(event, nullptr);
  os::CloseEvent(event);
  os::FreePages(os::AllocatePages(3 * kBlock + 1));
}

TEST(PlatformLinuxResourcesTest, NothingRemainsAfterClose) {
  ScratchDir dir;
  const auto data = dir / "data.bin";
  testing::MakeFile(data, 4 * kBlock);
  HeldFifo fifo(dir / "fifo");
  UseEverything(data, fifo);  // Lets the process settle its own caches.
  const int descriptors = testing::CountOpenDescriptors();
  const int mappings = ComparedMappings();
  for (int round = 0; round < 3; ++round) UseEverything(data, fifo);
  EXPECT_EQ(testing::CountOpenDescriptors(), descriptors);
  EXPECT_EQ(ComparedMappings(), mappings);
}

// Reads the kernel is still waiting on when their file and port are closed:
// the close returns at once and takes everything with it.
TEST(PlatformLinuxResourcesTest, ClosingWithReadsInFlightNeitherHangsNorLeaks) {
  ScratchDir dir;
  HeldFifo fifo(dir / "fifo");
  const int descriptors = testing::CountOpenDescriptors();
  const int mappings = ComparedMappings();
  for (const bool through_port : {true, false}) {
    SCOPED_TRACE(through_port ? "port" : "no port");
    os::File* file = Open(fifo.path());
    ASSERT_NE(file, nullptr);
    os::Port* port = through_port ? os::CreatePort(file) : nullptr;
    static os::Overlapped overlapped[4];
    const int reads = through_port ? 4 : 1;
    for (int i = 0; i < reads; ++i) {
      overlapped[i] = {};
      EXPECT_FALSE(os::ReadFile(file, g_buffers[i], kBlock, &overlapped[i]));
    }
    // Hand them to the kernel, where they wait.
    uint32_t bytes = 0;
    if (through_port) {
      os::CompletionEntry entry;
      uint32_t removed = 0;
      EXPECT_FALSE(os::DequeueCompletions(port, &entry, 1, &removed, 30));
    } else {
      EXPECT_FALSE(
          os::GetOverlappedResult(file, &overlapped[0], &bytes, false));
    }
    const auto start = Clock::now();
    os::CloseFile(file);
    os::ClosePort(port);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  }
  EXPECT_EQ(testing::CountOpenDescriptors(), descriptors);
  EXPECT_EQ(ComparedMappings(), mappings);
}

}  // namespace
}  // namespace kni
