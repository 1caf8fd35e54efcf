// The seam's state and the kni::os wrappers, generated from the call tables
// of os.h so that a call added there is wrapped here without more code.
//
// Wrappers run on every platform call of the test build, from many threads,
// so they read the rules without a lock: each call's rules sit behind a
// sequence counter that writers make odd while they change them, and a reader
// retries until it has seen one unchanged even value around its reads.
// Writers (Fail, Reset, SetDequeueHook) are rare and take a spin lock among
// themselves.
#include "platform/fault/fault_seam.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/os.h"

namespace kni::fault {
namespace {

constexpr int kCallCount = static_cast<int>(Call::kCount);
constexpr uint32_t kRulesPerCall = 8;

// The enum and the table must list the calls in the same order.
#define KNI_FAULT_CALL_ID(type, name, params, args, failure) Call::k##name,
constexpr Call kTableOrder[] = {KNI_OS_FALLIBLE_CALLS(KNI_FAULT_CALL_ID)};
#undef KNI_FAULT_CALL_ID

constexpr bool EnumFollowsTable() {
  if (sizeof(kTableOrder) / sizeof(kTableOrder[0]) != kCallCount) return false;
  for (int i = 0; i < kCallCount; ++i) {
    if (kTableOrder[i] != static_cast<Call>(i)) return false;
  }
  return true;
}
static_assert(EnumFollowsTable(), "fault::Call must follow os.h's table");

// Calls numbered first..last (absolute, 1-based since the last Reset) fail
// with `error`.
struct Rule {
  std::atomic<uint64_t> first{0};
  std::atomic<uint64_t> last{0};
  std::atomic<uint32_t> error{0};
};

// The counter and the rules of one call.
struct CallState {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> version{0};
  std::atomic<uint32_t> rule_count{0};
  Rule rules[kRulesPerCall];
};

// One installed hook and its argument.
template <typename Hook>
struct HookState {
  std::atomic<uint64_t> version{0};
  std::atomic<Hook> hook{nullptr};
  std::atomic<void*> arg{nullptr};
};

struct SeamState {
  std::atomic<bool> writer_busy{false};
  CallState calls[kCallCount];
  HookState<DequeueHook> dequeue_hook;
  HookState<BackendThreadHook> backend_thread_hook;
  HookState<PointHook> point_hook;
  HookState<FileSizeHook> file_size_hook;
  std::atomic<int64_t> live_pages{0};
};

// Constant-initialised, so it is ready before any constructor of any other
// translation unit can make a platform call.
constinit SeamState g_seam;

CallState& StateOf(Call call) {
  const int index = static_cast<int>(call);
  if (index < 0 || index >= kCallCount) {
    std::fprintf(stderr, "kni::fault: call %d is not a fallible call\n", index);
    std::abort();
  }
  return g_seam.calls[index];
}

// Serialises the writers for its lifetime.
class WriterLock {
 public:
  WriterLock() {
    while (g_seam.writer_busy.exchange(true, std::memory_order_acquire)) {
    }
  }
  ~WriterLock() { g_seam.writer_busy.store(false, std::memory_order_release); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
};

// Marks the data behind `version` as changing for its lifetime; readers
// retry meanwhile. Only under a WriterLock.
class VersionBump {
 public:
  explicit VersionBump(std::atomic<uint64_t>& version) : version_(version) {
    version_.store(version_.load(std::memory_order_relaxed) + 1,
                   std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  ~VersionBump() {
    version_.store(version_.load(std::memory_order_relaxed) + 1,
                   std::memory_order_release);
  }
  VersionBump(const VersionBump&) = delete;
  VersionBump& operator=(const VersionBump&) = delete;

 private:
  std::atomic<uint64_t>& version_;
};

// Runs `read` until it has seen a consistent snapshot of the data behind
// `version`; `read` only loads and may run more than once.
template <typename Read>
void ReadConsistently(const std::atomic<uint64_t>& version, Read read) {
  for (;;) {
    const uint64_t before = version.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;
    read();
    std::atomic_thread_fence(std::memory_order_acquire);
    if (version.load(std::memory_order_relaxed) == before) return;
  }
}

// Replaces the hook in `state`. Only under a WriterLock.
template <typename Hook>
void Install(HookState<Hook>& state, Hook hook, void* arg) {
  VersionBump bump(state.version);
  state.hook.store(hook, std::memory_order_relaxed);
  state.arg.store(arg, std::memory_order_relaxed);
}

// Reads the hook in `state` and its argument, consistently.
template <typename Hook>
Hook Installed(const HookState<Hook>& state, void** arg) {
  Hook hook = nullptr;
  ReadConsistently(state.version, [&] {
    hook = state.hook.load(std::memory_order_relaxed);
    *arg = state.arg.load(std::memory_order_relaxed);
  });
  return hook;
}

}  // namespace

void Fail(Call call, uint32_t error, uint64_t nth, uint64_t times) {
  if (nth == 0) {
    std::fprintf(stderr, "kni::fault::Fail: nth counts from 1\n");
    std::abort();
  }
  if (times == 0) return;
  CallState& state = StateOf(call);
  WriterLock writer;
  const uint32_t count = state.rule_count.load(std::memory_order_relaxed);
  if (count == kRulesPerCall) {
    std::fprintf(stderr, "kni::fault::Fail: more than %u rules for call %d\n",
                 kRulesPerCall, static_cast<int>(call));
    std::abort();
  }
  const uint64_t made = state.calls.load(std::memory_order_relaxed);
  const uint64_t first = made + nth < made ? ~0ull : made + nth;
  const uint64_t last = times - 1 > ~0ull - first ? ~0ull : first + times - 1;
  VersionBump bump(state.version);
  Rule& rule = state.rules[count];
  rule.first.store(first, std::memory_order_relaxed);
  rule.last.store(last, std::memory_order_relaxed);
  rule.error.store(error, std::memory_order_relaxed);
  state.rule_count.store(count + 1, std::memory_order_relaxed);
}

void Reset() {
  WriterLock writer;
  for (CallState& state : g_seam.calls) {
    VersionBump bump(state.version);
    state.rule_count.store(0, std::memory_order_relaxed);
    state.calls.store(0, std::memory_order_relaxed);
  }
  Install<DequeueHook>(g_seam.dequeue_hook, nullptr, nullptr);
  Install<BackendThreadHook>(g_seam.backend_thread_hook, nullptr, nullptr);
  Install<PointHook>(g_seam.point_hook, nullptr, nullptr);
  Install<FileSizeHook>(g_seam.file_size_hook, nullptr, nullptr);
}

uint64_t Calls(Call call) {
  return StateOf(call).calls.load(std::memory_order_relaxed);
}

int64_t LivePages() {
  return g_seam.live_pages.load(std::memory_order_relaxed);
}

void SetDequeueHook(DequeueHook hook, void* arg) {
  WriterLock writer;
  Install(g_seam.dequeue_hook, hook, arg);
}

void SetFileSizeHook(FileSizeHook hook, void* arg) {
  WriterLock writer;
  Install(g_seam.file_size_hook, hook, arg);
}

void SetBackendThreadHook(BackendThreadHook hook, void* arg) {
  WriterLock writer;
  Install(g_seam.backend_thread_hook, hook, arg);
}

void SetPointHook(PointHook hook, void* arg) {
  WriterLock writer;
  Install(g_seam.point_hook, hook, arg);
}

void RunBackendThreadHook() {
  void* arg = nullptr;
  const BackendThreadHook hook = Installed(g_seam.backend_thread_hook, &arg);
  if (hook != nullptr) hook(arg);
}

namespace {

// Counts one call of `call` and tells whether a rule makes it fail, with the
// rule's error.
bool CountAndCheck(Call call, uint32_t* error) {
  CallState& state = StateOf(call);
  const uint64_t number =
      state.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  bool fails = false;
  ReadConsistently(state.version, [&] {
    fails = false;
    const uint32_t count = state.rule_count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
      const Rule& rule = state.rules[i];
      if (number >= rule.first.load(std::memory_order_relaxed) &&
          number <= rule.last.load(std::memory_order_relaxed)) {
        fails = true;
        *error = rule.error.load(std::memory_order_relaxed);
      }
    }
  });
  return fails;
}

void RunDequeueHook(os::CompletionEntry* entries, uint32_t* removed) {
  void* arg = nullptr;
  const DequeueHook hook = Installed(g_seam.dequeue_hook, &arg);
  if (hook != nullptr) hook(entries, removed, arg);
}

void RunFileSizeHook(int64_t* size) {
  void* arg = nullptr;
  const FileSizeHook hook = Installed(g_seam.file_size_hook, &arg);
  if (hook != nullptr) hook(size, arg);
}

// What the seam does around a real call, chosen by the real function: by
// default nothing; the specialisations below keep the page count and run the
// dequeue hook.
template <auto kReal>
struct AfterReal {
  template <typename... Values>
  void operator()(const Values&...) const {}
};

template <auto kReal>
struct BeforeReal {
  template <typename... Values>
  void operator()(const Values&...) const {}
};

template <>
struct AfterReal<&os_real::AllocatePages> {
  void operator()(void* pages, uint64_t /*size*/) const {
    if (pages != nullptr) {
      g_seam.live_pages.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

template <>
struct BeforeReal<&os_real::FreePages> {
  void operator()(void* pages) const {
    if (pages != nullptr) {
      g_seam.live_pages.fetch_sub(1, std::memory_order_relaxed);
    }
  }
};

template <>
struct AfterReal<&os_real::DequeueCompletions> {
  void operator()(bool dequeued, os::Port* /*port*/,
                  os::CompletionEntry* entries, uint32_t /*count*/,
                  uint32_t* removed, uint32_t /*timeout_ms*/) const {
    if (dequeued) RunDequeueHook(entries, removed);
  }
};

template <>
struct AfterReal<&os_real::GetFileSize> {
  void operator()(bool known, os::File* /*file*/, int64_t* size) const {
    if (known) RunFileSizeHook(size);
  }
};

}  // namespace
}  // namespace kni::fault

namespace kni::os {

void ReachPoint(TestPoint point) {
  void* arg = nullptr;
  const fault::PointHook hook =
      fault::Installed(fault::g_seam.point_hook, &arg);
  if (hook != nullptr) hook(point, arg);
}

// Strips the parentheses of an argument list from the call tables.
#define KNI_FAULT_UNPAREN(...) __VA_ARGS__

#define KNI_FAULT_WRAP_FALLIBLE(type, name, params, args, failure)             \
  type name params {                                                           \
    uint32_t error = 0;                                                        \
    if (::kni::fault::CountAndCheck(::kni::fault::Call::k##name, &error)) {    \
      os_real::SetLastError(error);                                            \
      return failure;                                                          \
    }                                                                          \
    type result = os_real::name args;                                          \
    ::kni::fault::AfterReal<&os_real::name>{}(result, KNI_FAULT_UNPAREN args); \
    return result;                                                             \
  }

#define KNI_FAULT_WRAP_PLAIN(type, name, params, args)                  \
  type name params {                                                    \
    ::kni::fault::BeforeReal<&os_real::name>{}(KNI_FAULT_UNPAREN args); \
    return os_real::name args;                                          \
  }

KNI_OS_FALLIBLE_CALLS(KNI_FAULT_WRAP_FALLIBLE)
KNI_OS_PLAIN_CALLS(KNI_FAULT_WRAP_PLAIN)

#undef KNI_FAULT_WRAP_FALLIBLE
#undef KNI_FAULT_WRAP_PLAIN
#undef KNI_FAULT_UNPAREN

}  // namespace kni::os
