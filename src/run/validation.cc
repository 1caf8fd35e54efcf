/*
 * Vets a run's arguments, fixes its worker count, settles where worker results are stored and
 * claims the context, in that order. Each failure is written to the caller's result and its status
 * is also returned. The claim comes last, so no earlier failure has a claim to give back. On
 * success the context stays claimed, and result pages allocated here are left to the caller,
 * marked by internal_worker_results.
 */
#include "run/message.h"
#include "run/run.h"

namespace kni {
namespace {

// Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, but 1536 &
// 1535 is 1024.
bool IsSectorSize(uint32_t sector) {
  return sector >= KORVANE_NATIVE_MIN_SECTOR_SIZE &&
         sector <= KORVANE_NATIVE_MAX_SECTOR_SIZE &&
         (sector & (sector - 1)) == 0;
}

// The configuration checks, in order; returns the first failure's message,
// or nullptr when every check passes.
const char* CheckConfiguration(const RunArguments& args) {
  const korvane_native_config* config = args.config;
  if (config == nullptr) return "Config is null";
  // The size is tested before the other fields are read, because their positions can be relied on
  // only if both sides agree on the layout.
  if (config->struct_size != KORVANE_NATIVE_CONFIG_SIZE) {
    return "Config struct size mismatch";
  }
  if (config->api_version != KORVANE_NATIVE_API_VERSION) {
    return "Native API version mismatch";
  }
  // Random-offset runs need a ring too: its length sets each worker's share and limits the worker
  // count.
  if (args.offsets == nullptr || args.offset_count == 0) {
    return "Offset ring is empty";
  }
  if (config->io_mode > 1) return "Invalid I/O mode";
  if (config->block_size == 0 ||
      config->block_size > KORVANE_NATIVE_MAX_BLOCK_SIZE) {
    return "Invalid block size";
  }
  if (config->queue_depth == 0 ||
      config->queue_depth > KORVANE_NATIVE_MAX_QUEUE_DEPTH) {
    return "Invalid queue depth";
  }
  if (config->worker_count == 0 ||
      config->worker_count > KORVANE_NATIVE_MAX_WORKERS) {
    return "Invalid worker count";
  }
  if (config->partition_mode > 1) return "Invalid partition mode";
  // Zero passes, since it stands for the effective queue depth.
  if (config->completion_batch > KORVANE_NATIVE_MAX_COMPLETION_BATCH) {
    return "Completion batch is too large";
  }
  if (config->payload_entropy_ppm > KORVANE_NATIVE_MAX_ENTROPY_PPM) {
    return "Payload entropy is outside 0..1,000,000 ppm";
  }

  const uint64_t base = config->random_address_base;
  const uint64_t span = config->random_address_span;
  const uint64_t block = config->block_size;
  if ((config->flags & KORVANE_FLAG_NATIVE_RANDOM_OFFSETS) != 0) {
    if (span == 0 || span < block) {
      return "Native random address span is too small";
    }
    // An unsigned sum that wraps is smaller than either operand: base 2^64 - 4096 with span 8192
    // gives 4096. A domain ending exactly at 2^64 gives 0 and is rejected too.
    if (base + span < span) {
      return "Native random address domain overflows uint64";
    }
    if (base % block != 0) {
      return "Native random address base is not block aligned";
    }
    // The scheduler picks one of span / block whole blocks, so a multiple keeps the entire span
    // reachable.
    if (span % block != 0) {
      return "Native random address span is not block aligned";
    }
  } else if (base != 0 || span != 0) {
    return "Native random address fields require "
           "KORVANE_FLAG_NATIVE_RANDOM_OFFSETS";
  }

  if ((config->flags & KORVANE_FLAG_NATIVE_DIRECT_IO) != 0) {
    const uint32_t sector = config->logical_sector_size;
    if (!IsSectorSize(sector)) return "Invalid logical-sector alignment";
    // Random offsets are block aligned by the checks above, so this makes them sector aligned as
    // well.
    if (config->block_size % sector != 0) {
      return "Direct-I/O block size is not sector aligned";
    }
    // The whole ring must be aligned, even when random offsets replace it.
    for (uint64_t i = 0; i < args.offset_count; ++i) {
      if (args.offsets[i] % sector != 0) {
        return "Direct-I/O offset is not sector aligned";
      }
    }
  }
  return nullptr;
}

}  // namespace

void WriteFailure(korvane_native_result* result, uint32_t status,
                  uint32_t os_error, const char* message) {
  result->status = status;
  result->os_error = os_error;
  CopyMessage(result->message, message);
}

uint32_t ValidateRun(const RunArguments& args, ValidatedRun* validated) {
  korvane_native_result* result = args.result;
  if (const char* message = CheckConfiguration(args)) {
    WriteFailure(result, KORVANE_NATIVE_INVALID_ARGUMENT, 0, message);
    return KORVANE_NATIVE_INVALID_ARGUMENT;
  }

  uint64_t workers = args.config->worker_count;
  // With no more workers than ring entries, interleaved shares are never empty: 8 workers asked
  // for and 3 offsets give 3.
  if (args.offset_count < workers) workers = args.offset_count;
  if (workers < 1) workers = 1;
  if (workers > KORVANE_NATIVE_MAX_WORKERS) {
    workers = KORVANE_NATIVE_MAX_WORKERS;
  }
  validated->worker_count = static_cast<uint32_t>(workers);

  if (args.config->throughput_window_bytes != 0 &&
      (args.throughput_windows == nullptr ||
       args.throughput_window_capacity == 0)) {
    WriteFailure(result, KORVANE_NATIVE_INVALID_ARGUMENT, 0,
                 "Throughput-window buffer is required");
    return KORVANE_NATIVE_INVALID_ARGUMENT;
  }

  if (args.worker_results != nullptr) {
    // Measured against the reduced count, not the configured one.
    if (args.worker_result_capacity < validated->worker_count) {
      WriteFailure(result, KORVANE_NATIVE_INVALID_ARGUMENT, 0,
                   "Worker-result buffer is too small");
      return KORVANE_NATIVE_INVALID_ARGUMENT;
    }
    validated->worker_results = args.worker_results;
    validated->internal_worker_results = false;
  } else {
    // Zeroed by the page allocator.
    validated->worker_results = static_cast<korvane_native_worker_result*>(
        os::AllocatePages(uint64_t{validated->worker_count} *
                          sizeof(korvane_native_worker_result)));
    if (validated->worker_results == nullptr) {
      WriteFailure(result, KORVANE_NATIVE_OUT_OF_MEMORY, 0,
                   "Internal worker-result allocation failed");
      return KORVANE_NATIVE_OUT_OF_MEMORY;
    }
    validated->internal_worker_results = true;
  }

  // From here a failure must free the pages allocated above, but never the caller's own array.
  if (!ClaimContext(args.context)) {
    if (validated->internal_worker_results) {
      os::FreePages(validated->worker_results);
    }
    WriteFailure(result, KORVANE_NATIVE_BUSY, 0, "Context is already running");
    return KORVANE_NATIVE_BUSY;
  }
  return KORVANE_NATIVE_OK;
}

}  // namespace kni
