// After any run, every descriptor, ring mapping and page the run took is
// gone again.
#include <gtest/gtest.h>

#include "korvane_native_io.h"
#include "platform/fault/fault_seam.h"
#include "support/engine_support.h"
#include "support/files.h"
#include "support/linux_proc.h"
#include "support/run_call.h"

namespace kni {
namespace {

using testing::RunCall;
using testing::ScratchDir;

// The cases run one after another on the same context and target file, so each also starts from
// whatever state the earlier runs left in the context.
TEST(RunResourcesTest, NothingOutlivesARun) {
  struct Case {
    const char* name;
    uint32_t flags, depth, workers, io_mode;
    bool missing;
  };
  // The last row makes the open fail with four workers, so the error path must release as much as
  // a successful run does.
  const Case cases[] = {
      {"queue depth 1", 0, 1, 1, 0, false},
      {"completion ports", 0, 8, 4, 0, false},
      {"writes", 0, 4, 2, 1, false},
      {"null target", KORVANE_FLAG_NATIVE_NULL_TARGET, 16, 4, 0, false},
      {"missing target", 0, 4, 4, 0, true},
  };
  ScratchDir dir;
  const auto path = dir / "target";
  testing::MakeFile(path, 64 * 4096);
  testing::ContextHolder context;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCall call;
    call.path = testing::ToNativePath(c.missing ? dir / "missing" : path);
    call.config.flags = c.flags;
    call.config.queue_depth = c.depth;
    call.config.worker_count = c.workers;
    call.config.io_mode = c.io_mode;
    call.ring = testing::Ring(64);
    // The baselines are taken anew for each case, after the call is built and just before the run,
    // so only what the run itself takes can change them.
    const int descriptors = testing::CountOpenDescriptors();
    const int rings = testing::CountRingMappings();
    const int64_t pages = fault::LivePages();
    const uint32_t status = call.Run(context.get());
    EXPECT_EQ(status,
              c.missing ? KORVANE_NATIVE_OPEN_FAILED : KORVANE_NATIVE_OK)
        << call.result.message;
    // The context is still alive here, so a descriptor, mapping or page parked in it would count
    // as left over.
    EXPECT_EQ(testing::CountOpenDescriptors(), descriptors);
    EXPECT_EQ(testing::CountRingMappings(), rings);
    EXPECT_EQ(fault::LivePages(), pages);
  }
}

}  // namespace
}  // namespace kni
