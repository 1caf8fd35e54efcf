/*
 * A first host: creates a scratch file, runs a null-target run and a 4 KiB
 * random-read run with korvane_native_io, and prints each result's main
 * figures. Usage: first_host [scratch-file] (default korvane-scratch.bin).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvane_native_io.h"

/* Must stay a multiple of the 1 MiB chunk in make_scratch, whose final test compares for equality,
   and of BLOCK, since it also serves as the random address span. */
#define SCRATCH_BYTES (64u * 1024u * 1024u)
#define BLOCK 4096u
#define IOS 20000u

/* The library takes UTF-16 paths; this host's are plain ASCII. */
static int to_path(const char* text, korvane_native_path_char* out,
                   size_t capacity) {
  size_t i;
  for (i = 0; text[i] != '\0'; ++i) {
    /* The test keeps one element free for the terminator: a capacity of 4096 takes up to 4095
       characters. The cast matters where char is signed, as bytes above 0x7F would otherwise be
       negative and pass. */
    if (i + 1 >= capacity || (unsigned char)text[i] > 0x7F) return 0;
    out[i] = (korvane_native_path_char)text[i];
  }
  out[i] = 0;
  return 1;
}

/* Opening with "wb" empties an existing file of this name, and main removes the file at the end. */
static int make_scratch(const char* name) {
  FILE* file = fopen(name, "wb");
  unsigned char* chunk;
  unsigned long state = 0x2545F491ul;
  size_t i, written;
  if (file == NULL) return 0;
  chunk = (unsigned char*)malloc(1u << 20);
  if (chunk == NULL) {
    fclose(file);
    return 0;
  }
  for (written = 0; written < SCRATCH_BYTES; written += 1u << 20) {
    for (i = 0; i < (1u << 20); ++i) {
      /* The byte comes from bits 16 to 23, which depend only on the state's low 24 bits, so the
         file is the same whether unsigned long has 32 or 64 bits. */
      state = state * 1103515245ul + 12345ul;
      chunk[i] = (unsigned char)(state >> 16);
    }
    /* Leaving early keeps written below SCRATCH_BYTES, which the return value turns into a
       failure. */
    if (fwrite(chunk, 1, 1u << 20, file) != 1u << 20) break;
  }
  free(chunk);
  /* fclose comes first in the condition so that it runs in either case; it also reports buffered
     data that could not be written. */
  return fclose(file) == 0 && written == SCRATCH_BYTES;
}

static void print_result(const char* title, uint32_t status,
                         const korvane_native_result* result) {
  printf("%s\n", title);
  printf("  status %u%s%s (os error %u)\n", status,
         result->message[0] != '\0' ? ": " : "", result->message,
         result->os_error);
  printf("  %llu of %llu operations in %.3f s: %.0f IOPS, %.1f MB/s\n",
         (unsigned long long)result->operations_completed,
         (unsigned long long)result->operations_submitted,
         result->elapsed_seconds, result->iops,
         result->megabytes_per_second);
  printf("  latency min %.1f us, mean %.1f us, max %.1f us (%llu sampled)\n",
         result->latency_min_us, result->latency_mean_us,
         result->latency_max_us,
         (unsigned long long)(result->latency_samples_stored +
                              result->latency_samples_overflowed));
}

/* Runs one configuration over the ring and prints its result; returns 1 on
 * failure. */
static int run_and_print(korvane_native_context* context,
                         const korvane_native_path_char* path,
                         const uint64_t* ring,
                         const korvane_native_config* config,
                         const char* title) {
  korvane_native_result result;
  uint32_t status;
  /* Clearing precedes struct_size, which it would otherwise wipe, and leaves zeros and an empty
     message to print if the call fills nothing in. */
  memset(&result, 0, sizeof(result));
  result.struct_size = KORVANE_NATIVE_RESULT_SIZE;
  status = korvane_native_run_iocp(context, path, ring, IOS, config, &result,
                                   NULL, 0, NULL, 0, NULL, 0);
  print_result(title, status, &result);
  return status != KORVANE_NATIVE_OK;
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "korvane-scratch.bin";
  korvane_native_path_char path[4096];
  /* Static, because 20000 offsets of 8 bytes are 160,000 bytes that need not go on the stack. */
  static uint64_t ring[IOS];
  korvane_native_config config;
  korvane_native_context* context;
  int failed = 0;
  size_t i;

  /* Checked before any record is passed, as a different layout would make the library and this
     host read different fields. */
  if (korvane_native_config_size() != sizeof(config) ||
      korvane_native_result_size() != sizeof(korvane_native_result)) {
    fprintf(stderr, "library and header disagree on record sizes\n");
    return 1;
  }
  if (!to_path(name, path, sizeof(path) / sizeof(path[0]))) {
    fprintf(stderr, "scratch path must be ASCII\n");
    return 2;
  }
  if (!make_scratch(name)) {
    fprintf(stderr, "cannot create %s\n", name);
    return 1;
  }
  context = korvane_native_create_context();
  if (context == NULL) {
    remove(name);
    return 1;
  }
  for (i = 0; i < IOS; ++i) ring[i] = (uint64_t)i * BLOCK;

  memset(&config, 0, sizeof(config));
  config.struct_size = KORVANE_NATIVE_CONFIG_SIZE;
  config.api_version = KORVANE_NATIVE_API_VERSION;
  config.flags = KORVANE_FLAG_NATIVE_NULL_TARGET;
  config.block_size = BLOCK;
  config.queue_depth = 32;
  config.worker_count = 1;
  /* The |= keeps an earlier failure while still making the second run. */
  failed |= run_and_print(context, path, ring, &config,
                          "null target, 4 KiB, queue depth 32:");

  /* Assigned rather than or-ed, which drops the null-target flag; block size, queue depth and
     worker count carry over. */
  config.flags = KORVANE_FLAG_NATIVE_RANDOM_OFFSETS |
                 KORVANE_FLAG_NATIVE_LATENCY_SAMPLES;
  config.random_address_span = SCRATCH_BYTES;
  config.seed = 1;
  failed |= run_and_print(context, path, ring, &config,
                          "random 4 KiB reads, queue depth 32:");

  korvane_native_destroy_context(context);
  remove(name);
  return failed ? 1 : 0;
}
