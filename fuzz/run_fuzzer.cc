// libFuzzer target: turns its input into a configuration record, an offset
// ring, the host's arrays and their capacities, runs them through
// korvane_native_run_iocp on the null target or on a small scratch file, and
// checks what a host can check: the status is a defined code, the message
// belongs to it, validation agrees with an independent model of its rules,
// no more bytes move than the ring and the limits allow, records beyond the
// run's workers stay untouched, and writes land only inside the region.
//
// Input layout (little-endian; missing bytes read as 0):
//   u8   choices: bit 0 a file target, bit 1 no worker-result array,
//        bit 2 a latency array, bit 3 a window array, bit 4 no configuration,
//        bit 5 the result's struct_size wrong, bit 6 the configuration's
//        struct_size and api_version as given rather than correct
//   112  the configuration record
//   u16  ring entries Q, then up to Q u64 offsets (the rest i * block_size)
//   u8   worker-result capacity, u16 latency capacity, u8 window capacity
//
// Runs are kept small: a valid configuration whose buffers or I/O would pass
// a few MiB is checked by validation only, and limited runs are capped at
// 50 ms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_native_io.h"

namespace {

// The size FillFile gives the file before each file run; writes may extend it, as offsets go up to
// twice as far.
constexpr uint64_t kFileSize = 64 * 1024;
// Offsets on the file are taken modulo this: a multiple of every sector
// size, so alignment is kept exactly, and writes stay near the file.
constexpr uint64_t kFileOffsetModulus = 128 * 1024;
// These bounds decide in SmallEnough which valid inputs are run at all; the cap below is in
// seconds and shortens runs that have a byte or time minimum.
constexpr uint64_t kMaxBufferBytes = 8u << 20;
constexpr uint64_t kMaxFileIoBytes = 8u << 20;
constexpr uint64_t kMaxNullIos = 1u << 16;
constexpr double kLimitedRunCap = 0.05;
// What the file holds before a run, so that a changed byte outside the region shows. The next
// constant does the same for worker records.
constexpr uint8_t kFill = 0xC3;
constexpr uint8_t kRecordFill = 0x6B;

// Aborting is what makes libFuzzer report the input as a crash and keep it.
[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "kni_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// Callers build detail even when ok holds, so in loops it costs a string on each pass.
void Check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) Fail(what, detail);
}

// Reads fields front to back; past the end every byte is 0.
class Reader {
 public:
  // Keeps a pointer only: the data must outlive the reader.
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Bytes(void* out, size_t n) {
    auto* bytes = static_cast<uint8_t*>(out);
    for (size_t k = 0; k < n; ++k) {
      // The position stops at the end, so reading on is harmless, and a field cut off by the end
      // keeps its first bytes and gets zeros for the rest.
      bytes[k] = position_ < size_ ? data_[position_++] : 0;
    }
  }
  template <typename T>
  T Take() {
    // Bytes are copied in memory order, so the little-endian layout holds on a little-endian host.
    T value{};
    Bytes(&value, sizeof(value));
    return value;
  }
  // True as soon as the last byte is taken, even if that read was complete.
  bool Exhausted() const { return position_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

struct Inputs {
  bool file = false;
  bool worker_array = true;
  bool latency_array = false;
  bool window_array = false;
  bool config_present = true;
  korvane_native_config config{};
  std::vector<uint64_t> ring;
  uint32_t worker_capacity = 0;
  uint64_t latency_capacity = 0;
  uint64_t window_capacity = 0;
  uint32_t result_size = KORVANE_NATIVE_RESULT_SIZE;
};

Inputs Decode(const uint8_t* data, size_t size) {
  // The reads below must follow the input layout's order, as each one starts where the last ended.
  Reader in(data, size);
  Inputs inputs;
  const auto choices = in.Take<uint8_t>();
  inputs.file = (choices & 0x01) != 0;
  inputs.worker_array = (choices & 0x02) == 0;
  inputs.latency_array = (choices & 0x04) != 0;
  inputs.window_array = (choices & 0x08) != 0;
  inputs.config_present = (choices & 0x10) == 0;
  if ((choices & 0x20) != 0) inputs.result_size = 383;
  // Read even when the run gets no configuration, so that the later fields stay in place;
  // block_size is also still used for the default offsets.
  in.Bytes(&inputs.config, sizeof(inputs.config));
  // Correct values by default, since nearly all random headers would stop at the first two checks
  // and leave the rest untested.
  if ((choices & 0x40) == 0) {
    inputs.config.struct_size = KORVANE_NATIVE_CONFIG_SIZE;
    inputs.config.api_version = KORVANE_NATIVE_API_VERSION;
  }
  // The target is chosen by the first byte, not by the flag, so that the
  // two agree.
  if (inputs.file) {
    inputs.config.flags &= ~KORVANE_FLAG_NATIVE_NULL_TARGET;
  } else {
    inputs.config.flags |= KORVANE_FLAG_NATIVE_NULL_TARGET;
  }
  const auto count = in.Take<uint16_t>();
  inputs.ring.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    // Offsets missing from the input run on block by block, so a short input can still describe a
    // long sequential ring.
    inputs.ring[i] = in.Exhausted() ? i * inputs.config.block_size
                                    : in.Take<uint64_t>();
    // Also applies to the defaults above: 200000 becomes 200000 - 131072 = 68928.
    if (inputs.file) inputs.ring[i] %= kFileOffsetModulus;
  }
  // An input that ends within the ring gives three capacities of 0. With a worker array the model
  // then expects a rejection; without one the run can still be valid.
  inputs.worker_capacity = in.Take<uint8_t>();
  inputs.latency_capacity = in.Take<uint16_t>();
  inputs.window_capacity = in.Take<uint8_t>();
  return inputs;
}

// The validation rules, written from their description, in their order.
const char* ExpectedValidation(const Inputs& in, uint32_t workers) {
  // Returns the message of the first broken rule, or null for an acceptable input. The order
  // counts because RunOne compares the exact text: a block size of 0 together with a queue depth
  // of 0 must give "Invalid block size".
  if (!in.config_present) return "Config is null";
  const korvane_native_config& c = in.config;
  if (c.struct_size != KORVANE_NATIVE_CONFIG_SIZE) {
    return "Config struct size mismatch";
  }
  if (c.api_version != KORVANE_NATIVE_API_VERSION) {
    return "Native API version mismatch";
  }
  if (in.ring.empty()) return "Offset ring is empty";
  if (c.io_mode > 1) return "Invalid I/O mode";
  if (c.block_size == 0 || c.block_size > 67108864) return "Invalid block size";
  if (c.queue_depth == 0 || c.queue_depth > 1024) return "Invalid queue depth";
  if (c.worker_count == 0 || c.worker_count > 64) {
    return "Invalid worker count";
  }
  if (c.partition_mode > 1) return "Invalid partition mode";
  if (c.completion_batch > 4096) return "Completion batch is too large";
  if (c.payload_entropy_ppm > 1000000) {
    return "Payload entropy is outside 0..1,000,000 ppm";
  }
  const uint64_t base = c.random_address_base;
  const uint64_t span = c.random_address_span;
  if ((c.flags & KORVANE_FLAG_NATIVE_RANDOM_OFFSETS) != 0) {
    if (span == 0 || span < c.block_size) {
      return "Native random address span is too small";
    }
    // An unsigned sum that wraps is smaller than either term: base 2^64 - 4096 with span 8192
    // gives 4096. A domain that ends exactly at 2^64 gives 0 and is refused too.
    if (base + span < span) {
      return "Native random address domain overflows uint64";
    }
    // block_size cannot be 0 here, as the range check above has returned for it.
    if (base % c.block_size != 0) {
      return "Native random address base is not block aligned";
    }
    if (span % c.block_size != 0) {
      return "Native random address span is not block aligned";
    }
  } else if (base != 0 || span != 0) {
    return "Native random address fields require "
           "KORVANE_FLAG_NATIVE_RANDOM_OFFSETS";
  }
  if ((c.flags & KORVANE_FLAG_NATIVE_DIRECT_IO) != 0) {
    const uint32_t sector = c.logical_sector_size;
    bool sector_ok = false;
    // Accepts the powers of two from 512 to 65536. A sector size of 0 fails here, before the
    // remainders below divide by it.
    for (uint32_t s = 512; s <= 65536; s *= 2) sector_ok |= sector == s;
    if (!sector_ok) return "Invalid logical-sector alignment";
    if (c.block_size % sector != 0) {
      return "Direct-I/O block size is not sector aligned";
    }
    // The ring is checked in random mode as well.
    for (uint64_t offset : in.ring) {
      if (offset % sector != 0) return "Direct-I/O offset is not sector aligned";
    }
  }
  if (c.throughput_window_bytes != 0 &&
      (!in.window_array || in.window_capacity == 0)) {
    return "Throughput-window buffer is required";
  }
  // The capacity matters only when there is an array; without one it may be anything.
  if (in.worker_array && in.worker_capacity < workers) {
    return "Worker-result buffer is too small";
  }
  return nullptr;
}

// Worker i's share of the ring, as the documentation of partition_mode says.
uint64_t Share(uint64_t q, uint32_t w, uint32_t i, uint32_t partition_mode) {
  if (partition_mode == 1) {
    // Contiguous chunks, rounded up, so the last workers may get less or nothing: 10 entries for 4
    // workers give 3, 3, 3 and 1, and 5 entries give 2, 2, 1 and 0.
    const uint64_t chunk = q / w + (q % w != 0);
    const uint64_t start = i * chunk < q ? i * chunk : q;
    return q - start < chunk ? q - start : chunk;
  }
  // Counts the entries i, i + w, i + 2w and so on below q: 10 entries for 4 workers give 3, 3, 2
  // and 2. The test i < q keeps the subtraction from wrapping.
  return i < q ? (q - i - 1) / w + 1 : 0;
}

bool MessageBelongsToStatus(uint32_t status, std::string_view message) {
  // A new failure text in the library has to be added here, or the check in RunOne aborts on it.
  static const std::string_view kIoFailed[] = {
      "GetFileSizeEx failed for native random address domain",
      "CreateIoCompletionPort failed",
      "CreateIoCompletionPort failed for null target",
      "ReadFile/WriteFile submission failed",
      "PostQueuedCompletionStatus failed for null target",
      "GetQueuedCompletionStatusEx failed",
      "Short or failed overlapped completion",
      "Invalid null-target completion size",
      "QD1 ReadFile/WriteFile submission failed",
      "QD1 GetOverlappedResult failed",
      "Short QD1 overlapped completion"};
  switch (status) {
    case KORVANE_NATIVE_OK:
      return message.empty();
    case KORVANE_NATIVE_CANCELLED:
      return message == "cancelled";
    case KORVANE_NATIVE_INVALID_ARGUMENT:
      return !message.empty();  // Compared with the model separately.
    case KORVANE_NATIVE_BUSY:
      return message == "Context is already running";
    case KORVANE_NATIVE_OPEN_FAILED:
      return message == "CreateFileW failed";
    case KORVANE_NATIVE_IO_FAILED:
      for (std::string_view known : kIoFailed) {
        if (message == known) return true;
      }
      return false;
    case KORVANE_NATIVE_OUT_OF_MEMORY:
      return message == "Internal worker-result allocation failed" ||
             message == "Native buffer allocation failed";
    case KORVANE_NATIVE_SYSTEM_FAILED:
      return message == "CreateEventW failed" ||
             message == "Failed to create native worker threads" ||
             message == "Completion packet has no OVERLAPPED pointer";
    // A status without a case above fails whatever its message.
    default:
      return false;
  }
}

struct Scratch {
  std::string path;
  std::u16string wide;
};

const Scratch& ScratchFile() {
  static const Scratch scratch = [] {
    Scratch s;
    // The process id keeps fuzzers that run side by side in one directory from sharing a file.
    s.path = "kni-fuzz-target-" + std::to_string(::getpid());
    // Widening byte by byte yields correct UTF-16 because the name is plain ASCII.
    s.wide.assign(s.path.begin(), s.path.end());
    std::atexit([] { ::unlink(ScratchFile().path.c_str()); });
    return s;
  }();
  return scratch;
}

void FillFile(const std::string& path) {
  // O_TRUNC discards what an earlier input wrote, including any growth, so each file run starts
  // from the same content.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Check(fd >= 0, "cannot create the scratch file");
  const std::vector<uint8_t> bytes(kFileSize, kFill);
  Check(::write(fd, bytes.data(), bytes.size()) ==
            static_cast<ssize_t>(bytes.size()),
        "cannot fill the scratch file");
  ::close(fd);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  const int fd = ::open(path.c_str(), O_RDONLY);
  Check(fd >= 0, "cannot read the scratch file");
  uint8_t chunk[65536];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof(chunk))) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return bytes;
}

// Whether a valid run of these inputs stays small enough to make.
bool SmallEnough(const Inputs& in, uint32_t workers) {
  // Only called for inputs the model accepts, whose bounded block size, depth and worker count
  // keep the sum below far from overflow.
  const korvane_native_config& c = in.config;
  const uint64_t q = in.ring.size();
  uint64_t buffers = 0;
  for (uint32_t i = 0; i < workers; ++i) {
    const uint64_t share = Share(q, workers, i, c.partition_mode);
    // A worker is charged for no more buffers than it has entries, and for at least one. With 100
    // entries, 2 workers, depth 32 and 64 KiB blocks that is 2 * 32 * 64 KiB = 4 MiB, within the
    // bound.
    const uint64_t depth = share < c.queue_depth ? share : c.queue_depth;
    buffers += (depth < 1 ? 1 : depth) * c.block_size;
  }
  if (buffers > kMaxBufferBytes) return false;
  // A run with a byte or time minimum is not measured by its ring; RunOne bounds it by time
  // instead.
  const bool limited = c.min_bytes != 0 || c.min_seconds > 0;
  if (in.file) return limited || q * c.block_size <= kMaxFileIoBytes;
  return limited || q <= kMaxNullIos;
}

void RunOne(const uint8_t* data, size_t size) {
  // One context serves all inputs of the process, so a state left behind by one run meets the
  // next.
  static korvane_native_context* const context =
      korvane_native_create_context();
  Check(context != nullptr, "no context");
  Inputs in = Decode(data, size);
  const uint64_t q = in.ring.size();
  uint32_t workers = in.config.worker_count;
  // No more workers than ring entries: 8 workers for 3 entries become 3. The clamps after it keep
  // the count usable for configurations that validation will refuse.
  if (q < workers) workers = static_cast<uint32_t>(q);
  if (workers == 0) workers = 1;
  if (workers > 64) workers = 64;

  const char* expected = ExpectedValidation(in, workers);
  // Only accepted inputs are dropped for size; a refused one is still passed in to compare its
  // message.
  if (expected == nullptr && !SmallEnough(in, workers)) return;
  const bool limited = in.config.min_bytes != 0 || in.config.min_seconds > 0;
  // Changing the times after the model has run is sound because the model does not look at them.
  if (limited) {
    if (in.config.min_seconds > kLimitedRunCap) {
      in.config.min_seconds = kLimitedRunCap;
    }
    // Written as a negation so that NaN, which fails every comparison, gets the cap along with 0
    // and negative values.
    if (!(in.config.max_seconds > 0 &&
          in.config.max_seconds < kLimitedRunCap)) {
      in.config.max_seconds = kLimitedRunCap;
    }
  }
  const Scratch& scratch = ScratchFile();
  if (in.file) FillFile(scratch.path);

  // One record more than the library is told of, as a guard behind the array. The extra element
  // here and in the two vectors below also keeps data() non-null at capacity 0.
  std::vector<korvane_native_worker_result> records(in.worker_capacity + 1);
  std::memset(records.data(), kRecordFill,
              records.size() * sizeof(korvane_native_worker_result));
  std::vector<double> latencies(in.latency_capacity + 1, -1.0);
  std::vector<korvane_native_throughput_window> windows(in.window_capacity +
                                                        1);
  korvane_native_result result;
  // A non-zero fill, so that fields the library should set do not look right by accident.
  std::memset(&result, 0x77, sizeof(result));
  result.struct_size = in.result_size;
  const std::u16string null_path = u"fuzz-null";
  // The arrays and their capacities vary independently, so a null array may come with a capacity
  // above 0.
  const uint32_t status = korvane_native_run_iocp(
      context, in.file ? scratch.wide.c_str() : null_path.c_str(),
      q == 0 ? nullptr : in.ring.data(), q,
      in.config_present ? &in.config : nullptr, &result,
      in.worker_array ? records.data() : nullptr, in.worker_capacity,
      in.latency_array ? latencies.data() : nullptr, in.latency_capacity,
      in.window_array ? windows.data() : nullptr, in.window_capacity);

  // Must come before the other checks: with a wrong size only the returned status and struct_size
  // are compared, as the remaining fields still hold the fill.
  if (in.result_size != KORVANE_NATIVE_RESULT_SIZE) {
    Check(status == KORVANE_NATIVE_INVALID_ARGUMENT, "guard status");
    Check(result.struct_size == in.result_size, "guard wrote the result");
    return;
  }
  Check(status == result.status, "returned and stored status differ");
  Check(status <= 8 && status != 7, "undefined status",
        std::to_string(status));
  // The scan is bounded by the array; without a terminator the length equals the array's size and
  // the next check fails.
  const std::string_view message(result.message,
                                 strnlen(result.message, sizeof(result.message)));
  Check(message.size() < sizeof(result.message), "message not terminated");
  Check(MessageBelongsToStatus(status, message), "message does not fit",
        std::to_string(status) + " " + std::string(message));

  if (expected != nullptr) {
    Check(status == KORVANE_NATIVE_INVALID_ARGUMENT &&
              message == std::string_view(expected),
          "validation disagrees with the model",
          std::string(expected) + " / " + std::to_string(status) + " " +
              std::string(message));
    // Covers the guard record too.
    for (const auto& record : records) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
      for (size_t k = 0; k < sizeof(record); ++k) {
        Check(bytes[k] == kRecordFill, "a rejected run wrote a record");
      }
    }
    return;
  }
  // The one refusal the model cannot foresee, since it does not know the file's size.
  Check(status != KORVANE_NATIVE_INVALID_ARGUMENT ||
            message == "Native random address domain exceeds file size",
        "validation rejected what the model accepts", std::string(message));
  if (status == KORVANE_NATIVE_OUT_OF_MEMORY ||
      status == KORVANE_NATIVE_SYSTEM_FAILED) {
    return;  // Nothing ran; the figures are checked by the unit tests.
  }

  // Figures against the ring and the limits.
  const korvane_native_config& c = in.config;
  Check(result.worker_count == workers, "worker count");
  Check(result.bytes_transferred == result.operations_completed * c.block_size,
        "bytes are not whole blocks");
  Check(result.operations_completed <= result.operations_submitted,
        "more completed than submitted");
  // A run with a minimum may go round its ring again, so the ring's length bounds only the others.
  if (!limited) {
    Check(result.operations_submitted <= q, "a bounded run went past its ring");
  }
  Check(result.windows_recorded <= in.window_capacity, "windows overflowed");
  Check(result.latency_samples_stored <= in.latency_capacity,
        "latencies overflowed");
  if (in.worker_array) {
    uint32_t sharing = 0;
    for (uint32_t i = 0; i < workers; ++i) {
      // Workers without a share are left out of the division of max_bytes below. The sum is at
      // least 1, because an empty ring was refused earlier.
      sharing += Share(q, workers, i, c.partition_mode) > 0;
    }
    // Validation has ensured that worker_capacity is at least workers, so the guard element leaves
    // one record or more to test beyond the workers.
    for (uint32_t i = 0; i < records.size(); ++i) {
      const korvane_native_worker_result& record = records[i];
      if (i >= workers) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
        for (size_t k = 0; k < sizeof(record); ++k) {
          Check(bytes[k] == kRecordFill, "a record beyond W was written");
        }
        continue;
      }
      const uint64_t share = Share(q, workers, i, c.partition_mode);
      if (!limited) {
        Check(record.operations_submitted <= share, "past the worker's share");
      } else if (c.max_bytes != 0) {
        // The byte limit divided among the sharing workers, rounded up: 10000 bytes for 3 workers
        // give 3334 each.
        const uint64_t cap = c.max_bytes / sharing + (c.max_bytes % sharing != 0);
        // The last operation may cross the cap, so all but that one must stay below it. With a cap
        // of 10000 and 4096-byte blocks, 3 operations pass (8192) and 4 fail (12288). Subtracting
        // the comparison instead of 1 keeps a count of 0 from wrapping.
        Check((record.operations_submitted - (record.operations_submitted > 0)) *
                      c.block_size <
                  cap,
              "past the byte cap");
      }
    }
  }

  // Writes only inside the region.
  if (in.file && c.io_mode == 1) {
    const std::vector<uint8_t> after = ReadFile(scratch.path);
    // Spans at least the original size, and more when writes have extended the file.
    std::vector<bool> region(after.size() > kFileSize ? after.size() : kFileSize,
                             false);
    const bool random = (c.flags & KORVANE_FLAG_NATIVE_RANDOM_OFFSETS) != 0;
    // Starts at the original size, since the file is that long even if no write reaches its end.
    uint64_t region_end = kFileSize;
    const auto mark = [&](uint64_t from, uint64_t length) {
      // The second bound stops at the end of the map, so a large span costs no more than the
      // file's length.
      for (uint64_t b = from; b < from + length && b < region.size(); ++b) {
        region[b] = true;
      }
      if (from + length > region_end) region_end = from + length;
    };
    if (random) {
      mark(c.random_address_base, c.random_address_span);
    } else {
      // Marks the whole ring, whether or not each entry was submitted, so this tests where writes
      // may land and not that they happened.
      for (uint64_t offset : in.ring) mark(offset, c.block_size);
    }
    Check(after.size() <= region_end, "the file grew past the region");
    for (uint64_t b = 0; b < after.size(); ++b) {
      if (region[b]) continue;
      // Bytes past the original end that no write covered are a hole and read as 0: a 4096-byte
      // write at 69632 leaves zeros from 65536 to 69631.
      const uint8_t want = b < kFileSize ? kFill : 0;
      Check(after[b] == want, "a write landed outside the region",
            std::to_string(b));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Broken expectations abort inside RunOne, so a return means that the input passed or was
  // skipped.
  RunOne(data, size);
  return 0;
}
