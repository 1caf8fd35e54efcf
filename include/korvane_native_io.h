/*
 * korvane_native_io: the native I/O engine of the korvane storage benchmark.
 *
 * Conventions:
 *  1. Every record and array belongs to the caller. The library never
 *     allocates or frees them and keeps no pointer to them once
 *     korvane_native_run_iocp has returned. The configuration and the offset
 *     ring are only read; the result, the worker results, the latency samples
 *     and the throughput windows are only written (the result's struct_size is
 *     read once, as a guard, before it is overwritten).
 *  2. Records have a fixed little-endian layout with natural alignment, no
 *     pointers and no padding. A host proves its build matches by comparing
 *     its record sizes with the size queries and by sending
 *     KORVANE_NATIVE_API_VERSION in the configuration.
 *  3. The five constant queries may be called from any thread at any time.
 *     korvane_native_run_iocp blocks its calling thread until the run is over;
 *     one run at a time per context. korvane_native_cancel and
 *     korvane_native_destroy_context may be called from any other thread
 *     while a run is in progress. A destroyed context must not be used again.
 *  4. The constant queries return their constant; korvane_native_create_context
 *     returns a new context or NULL; every other function returns a status
 *     code (KORVANE_NATIVE_OK and the others below). Nothing throws.
 *  5. The target path is a NUL-terminated UTF-16 string on every platform:
 *     wchar_t on Windows, char16_t on Linux (in C, a 16-bit unsigned type).
 *     The target must exist; the library never creates or truncates it.
 */
#ifndef KORVANE_NATIVE_IO_H_
#define KORVANE_NATIVE_IO_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(KORVANE_NATIVE_IO_BUILD)
#define KORVANE_NATIVE_API __declspec(dllexport)
#elif defined(KORVANE_NATIVE_IO_STATIC)
#define KORVANE_NATIVE_API
#else
#define KORVANE_NATIVE_API __declspec(dllimport)
#endif
#else
#define KORVANE_NATIVE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* UTF-16 code unit of the target path. */
#if defined(_WIN32)
typedef wchar_t korvane_native_path_char;
#elif defined(__cplusplus)
typedef char16_t korvane_native_path_char;
#else
typedef uint_least16_t korvane_native_path_char;
#endif

#define KORVANE_NATIVE_API_VERSION 0x00010007u
#define KORVANE_NATIVE_CONFIG_SIZE 112u
#define KORVANE_NATIVE_RESULT_SIZE 384u
#define KORVANE_NATIVE_WORKER_RESULT_SIZE 96u
#define KORVANE_NATIVE_THROUGHPUT_WINDOW_SIZE 16u
#define KORVANE_NATIVE_MESSAGE_CAPACITY 256u
#define KORVANE_NATIVE_MAX_WORKERS 64u

/* The bounds a configuration must keep, checked by the library and offered to
 * hosts so that they can check their input the same way. */
#define KORVANE_NATIVE_MAX_BLOCK_SIZE (64u * 1024u * 1024u)
#define KORVANE_NATIVE_MAX_QUEUE_DEPTH 1024u
#define KORVANE_NATIVE_MAX_COMPLETION_BATCH 4096u
#define KORVANE_NATIVE_MAX_ENTROPY_PPM 1000000u
/* The direct-I/O sector size is a power of two within these. */
#define KORVANE_NATIVE_MIN_SECTOR_SIZE 512u
#define KORVANE_NATIVE_MAX_SECTOR_SIZE 65536u

/* Status codes. The value 7 is never produced, and nothing above 8 is. */
#define KORVANE_NATIVE_OK 0u
#define KORVANE_NATIVE_CANCELLED 1u
#define KORVANE_NATIVE_INVALID_ARGUMENT 2u
#define KORVANE_NATIVE_BUSY 3u
#define KORVANE_NATIVE_OPEN_FAILED 4u
#define KORVANE_NATIVE_IO_FAILED 5u
#define KORVANE_NATIVE_OUT_OF_MEMORY 6u
#define KORVANE_NATIVE_SYSTEM_FAILED 8u

/* Every status with the short name hosts print for it, as X(status, name). */
#define KORVANE_NATIVE_STATUSES(X)                       \
  X(KORVANE_NATIVE_OK, "ok")                             \
  X(KORVANE_NATIVE_CANCELLED, "cancelled")               \
  X(KORVANE_NATIVE_INVALID_ARGUMENT, "invalid argument") \
  X(KORVANE_NATIVE_BUSY, "busy")                         \
  X(KORVANE_NATIVE_OPEN_FAILED, "open failed")           \
  X(KORVANE_NATIVE_IO_FAILED, "I/O failed")              \
  X(KORVANE_NATIVE_OUT_OF_MEMORY, "out of memory")       \
  X(KORVANE_NATIVE_SYSTEM_FAILED, "system failure")

/* Configuration flag bits. Bit 3 and bits 7 to 31 have no meaning. */
#define KORVANE_FLAG_NATIVE_DIRECT_IO 0x01u
#define KORVANE_FLAG_NATIVE_WRITE_THROUGH 0x02u
#define KORVANE_FLAG_NATIVE_SEQUENTIAL_HINT 0x04u
#define KORVANE_FLAG_NATIVE_LATENCY_SAMPLES 0x10u
#define KORVANE_FLAG_NATIVE_RANDOM_OFFSETS 0x20u
#define KORVANE_FLAG_NATIVE_NULL_TARGET 0x40u

/* One run's description, written by the host. */
typedef struct korvane_native_config {
  uint32_t struct_size;             /* 0: must be 112 */
  uint32_t api_version;             /* 4: must be KORVANE_NATIVE_API_VERSION */
  uint32_t io_mode;                 /* 8: 0 read, 1 write */
  uint32_t flags;                   /* 12: KORVANE_FLAG_NATIVE_* */
  uint32_t block_size;              /* 16: bytes per I/O, to MAX_BLOCK_SIZE */
  uint32_t queue_depth;             /* 20: in flight, 1 to MAX_QUEUE_DEPTH */
  uint32_t worker_count;            /* 24: threads wanted, 1 to MAX_WORKERS */
  uint32_t partition_mode;          /* 28: 0 strided, 1 contiguous chunks */
  uint32_t completion_batch;        /* 32: entries per dequeue; 0 = depth */
  uint32_t latency_sample_interval; /* 36: time every Nth I/O; 0 = 1 */
  uint64_t min_bytes;               /* 40: byte target; 0 = none */
  uint64_t max_bytes;               /* 48: cap on submitted bytes; 0 = none */
  double min_seconds;               /* 56: minimum duration; <= 0 = none */
  double max_seconds;               /* 64: duration cap; <= 0 = none */
  uint64_t seed;                    /* 72: payload and random offsets */
  uint32_t logical_sector_size;     /* 80: direct-I/O alignment unit */
  uint32_t payload_entropy_ppm;     /* 84: random share of write blocks */
  uint64_t throughput_window_bytes; /* 88: bytes per window; 0 = none */
  uint64_t random_address_base;     /* 96: first byte of the random domain */
  uint64_t random_address_span;     /* 104: size of the random domain */
} korvane_native_config;

/* The run's outcome, written by the library. */
typedef struct korvane_native_result {
  uint32_t struct_size; /* 0: set to 384 by the host before the call */
  uint32_t api_version;
  uint32_t status;
  uint32_t os_error;
  uint32_t worker_count;
  uint32_t queue_depth;
  uint64_t bytes_transferred;
  uint64_t operations_completed;
  uint64_t operations_submitted;
  uint64_t latency_samples_stored;
  uint64_t latency_samples_overflowed;
  uint64_t windows_recorded;
  uint64_t windows_dropped;
  double elapsed_seconds;
  double iops;
  double megabytes_per_second; /* decimal: 1,000,000 bytes */
  double latency_min_us;
  double latency_mean_us;
  double latency_max_us;
  char message[KORVANE_NATIVE_MESSAGE_CAPACITY]; /* 128: NUL-terminated */
} korvane_native_result;

/* One worker's figures; record i belongs to worker i. */
typedef struct korvane_native_worker_result {
  uint32_t struct_size; /* 96 */
  uint32_t status;
  uint32_t os_error;
  uint32_t worker_index;
  uint32_t queue_depth;        /* the effective queue depth */
  uint32_t latency_clock_mode; /* 0 off, 1 shared per batch, 2 per I/O */
  uint64_t bytes_transferred;
  uint64_t operations_completed;
  uint64_t operations_submitted;
  uint64_t latency_slice_start;
  uint64_t latency_samples_stored;
  uint64_t latency_samples_overflowed;
  double latency_min_us;
  double latency_mean_us;
  double latency_max_us;
} korvane_native_worker_result;

/* One closed throughput window. */
typedef struct korvane_native_throughput_window {
  uint64_t bytes;  /* cumulative bytes of the run */
  double seconds;  /* from the run's time base */
} korvane_native_throughput_window;

typedef struct korvane_native_context korvane_native_context;

KORVANE_NATIVE_API uint32_t korvane_native_api_version(void);
KORVANE_NATIVE_API uint32_t korvane_native_config_size(void);
KORVANE_NATIVE_API uint32_t korvane_native_result_size(void);
KORVANE_NATIVE_API uint32_t korvane_native_worker_result_size(void);
KORVANE_NATIVE_API uint32_t korvane_native_throughput_window_size(void);

/* Returns a new idle context, or NULL when memory or an event is lacking. */
KORVANE_NATIVE_API korvane_native_context* korvane_native_create_context(
    void);

/* Requests cancellation of the run in progress and aborts its outstanding
 * I/O; does not wait. Returns KORVANE_NATIVE_INVALID_ARGUMENT for NULL. */
KORVANE_NATIVE_API uint32_t
korvane_native_cancel(korvane_native_context* context);

/* Cancels a run in progress, waits up to 5000 ms in all for it and for any
 * korvane_native_cancel still in progress on the context, then frees the
 * context. Returns KORVANE_NATIVE_BUSY, freeing nothing, when they did not
 * end in time; the context then stays usable. */
KORVANE_NATIVE_API uint32_t
korvane_native_destroy_context(korvane_native_context* context);

/* Performs one measurement run; returns its final status, also stored in
 * result->status (except for a NULL context, path or result, or a result
 * whose struct_size is not 384: then 2 and the result is left untouched). */
KORVANE_NATIVE_API uint32_t korvane_native_run_iocp(
    korvane_native_context* context,
    const korvane_native_path_char* target_path, const uint64_t* offsets,
    uint64_t offset_count, const korvane_native_config* config,
    korvane_native_result* result,
    korvane_native_worker_result* worker_results,
    uint32_t worker_result_capacity, double* latency_samples,
    uint64_t latency_sample_capacity,
    korvane_native_throughput_window* throughput_windows,
    uint64_t throughput_window_capacity);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Layout checks: a field moved by one byte is an interface break. */
#if defined(__cplusplus)
#define KORVANE_NATIVE_LAYOUT(cond, name) static_assert(cond, #name)
#else
#define KORVANE_NATIVE_LAYOUT(cond, name) \
  typedef char korvane_native_layout_##name[(cond) ? 1 : -1]
#endif
#define KORVANE_NATIVE_AT(type, field, offset) \
  KORVANE_NATIVE_LAYOUT(offsetof(type, field) == (offset), type##_##field)

KORVANE_NATIVE_LAYOUT(sizeof(korvane_native_path_char) == 2, path_char);

KORVANE_NATIVE_LAYOUT(sizeof(korvane_native_config) == 112, config_size);
KORVANE_NATIVE_AT(korvane_native_config, struct_size, 0);
KORVANE_NATIVE_AT(korvane_native_config, api_version, 4);
KORVANE_NATIVE_AT(korvane_native_config, io_mode, 8);
KORVANE_NATIVE_AT(korvane_native_config, flags, 12);
KORVANE_NATIVE_AT(korvane_native_config, block_size, 16);
KORVANE_NATIVE_AT(korvane_native_config, queue_depth, 20);
KORVANE_NATIVE_AT(korvane_native_config, worker_count, 24);
KORVANE_NATIVE_AT(korvane_native_config, partition_mode, 28);
KORVANE_NATIVE_AT(korvane_native_config, completion_batch, 32);
KORVANE_NATIVE_AT(korvane_native_config, latency_sample_interval, 36);
KORVANE_NATIVE_AT(korvane_native_config, min_bytes, 40);
KORVANE_NATIVE_AT(korvane_native_config, max_bytes, 48);
KORVANE_NATIVE_AT(korvane_native_config, min_seconds, 56);
KORVANE_NATIVE_AT(korvane_native_config, max_seconds, 64);
KORVANE_NATIVE_AT(korvane_native_config, seed, 72);
KORVANE_NATIVE_AT(korvane_native_config, logical_sector_size, 80);
KORVANE_NATIVE_AT(korvane_native_config, payload_entropy_ppm, 84);
KORVANE_NATIVE_AT(korvane_native_config, throughput_window_bytes, 88);
KORVANE_NATIVE_AT(korvane_native_config, random_address_base, 96);
KORVANE_NATIVE_AT(korvane_native_config, random_address_span, 104);

KORVANE_NATIVE_LAYOUT(sizeof(korvane_native_result) == 384, result_size);
KORVANE_NATIVE_AT(korvane_native_result, struct_size, 0);
KORVANE_NATIVE_AT(korvane_native_result, api_version, 4);
KORVANE_NATIVE_AT(korvane_native_result, status, 8);
KORVANE_NATIVE_AT(korvane_native_result, os_error, 12);
KORVANE_NATIVE_AT(korvane_native_result, worker_count, 16);
KORVANE_NATIVE_AT(korvane_native_result, queue_depth, 20);
KORVANE_NATIVE_AT(korvane_native_result, bytes_transferred, 24);
KORVANE_NATIVE_AT(korvane_native_result, operations_completed, 32);
KORVANE_NATIVE_AT(korvane_native_result, operations_submitted, 40);
KORVANE_NATIVE_AT(korvane_native_result, latency_samples_stored, 48);
KORVANE_NATIVE_AT(korvane_native_result, latency_samples_overflowed, 56);
KORVANE_NATIVE_AT(korvane_native_result, windows_recorded, 64);
KORVANE_NATIVE_AT(korvane_native_result, windows_dropped, 72);
KORVANE_NATIVE_AT(korvane_native_result, elapsed_seconds, 80);
KORVANE_NATIVE_AT(korvane_native_result, iops, 88);
KORVANE_NATIVE_AT(korvane_native_result, megabytes_per_second, 96);
KORVANE_NATIVE_AT(korvane_native_result, latency_min_us, 104);
KORVANE_NATIVE_AT(korvane_native_result, latency_mean_us, 112);
KORVANE_NATIVE_AT(korvane_native_result, latency_max_us, 120);
KORVANE_NATIVE_AT(korvane_native_result, message, 128);

KORVANE_NATIVE_LAYOUT(sizeof(korvane_native_worker_result) == 96,
                      worker_result_size);
KORVANE_NATIVE_AT(korvane_native_worker_result, struct_size, 0);
KORVANE_NATIVE_AT(korvane_native_worker_result, status, 4);
KORVANE_NATIVE_AT(korvane_native_worker_result, os_error, 8);
KORVANE_NATIVE_AT(korvane_native_worker_result, worker_index, 12);
KORVANE_NATIVE_AT(korvane_native_worker_result, queue_depth, 16);
KORVANE_NATIVE_AT(korvane_native_worker_result, latency_clock_mode, 20);
KORVANE_NATIVE_AT(korvane_native_worker_result, bytes_transferred, 24);
KORVANE_NATIVE_AT(korvane_native_worker_result, operations_completed, 32);
KORVANE_NATIVE_AT(korvane_native_worker_result, operations_submitted, 40);
KORVANE_NATIVE_AT(korvane_native_worker_result, latency_slice_start, 48);
KORVANE_NATIVE_AT(korvane_native_worker_result, latency_samples_stored, 56);
KORVANE_NATIVE_AT(korvane_native_worker_result, latency_samples_overflowed,
                  64);
KORVANE_NATIVE_AT(korvane_native_worker_result, latency_min_us, 72);
KORVANE_NATIVE_AT(korvane_native_worker_result, latency_mean_us, 80);
KORVANE_NATIVE_AT(korvane_native_worker_result, latency_max_us, 88);

KORVANE_NATIVE_LAYOUT(sizeof(korvane_native_throughput_window) == 16,
                      window_size);
KORVANE_NATIVE_AT(korvane_native_throughput_window, bytes, 0);
KORVANE_NATIVE_AT(korvane_native_throughput_window, seconds, 8);

#undef KORVANE_NATIVE_AT
#undef KORVANE_NATIVE_LAYOUT

#endif /* KORVANE_NATIVE_IO_H_ */
