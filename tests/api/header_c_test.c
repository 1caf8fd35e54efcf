/* The public header used from strict C99 (-std=c99 -pedantic -Werror): it
 * must compile there, and the record sizes a C host sees must be the
 * interface's. Linked to the shipped library, the size queries must agree
 * with the C compiler as well. */
#include <stdio.h>

#include "korvane_native_io.h"

static int failures = 0;

static void expect_equal(const char* what, unsigned long actual,
                         unsigned long expected) {
  if (actual != expected) {
    fprintf(stderr, "FAIL: %s is %lu, expected %lu\n", what, actual, expected);
    ++failures;
  }
}

struct record_size {
  const char* name;
  unsigned long c_size;   /* what this C compiler lays out */
  unsigned long constant; /* the header's size constant */
  unsigned long layout;   /* the interface's size */
};

static const struct record_size records[] = {
    {"korvane_native_config", sizeof(korvane_native_config),
     KORVANE_NATIVE_CONFIG_SIZE, 112},
    {"korvane_native_result", sizeof(korvane_native_result),
     KORVANE_NATIVE_RESULT_SIZE, 384},
    {"korvane_native_worker_result", sizeof(korvane_native_worker_result),
     KORVANE_NATIVE_WORKER_RESULT_SIZE, 96},
    {"korvane_native_throughput_window",
     sizeof(korvane_native_throughput_window),
     KORVANE_NATIVE_THROUGHPUT_WINDOW_SIZE, 16},
};

int main(void) {
  size_t i;

  for (i = 0; i < sizeof(records) / sizeof(records[0]); ++i) {
    expect_equal(records[i].name, records[i].c_size, records[i].layout);
    expect_equal(records[i].name, records[i].constant, records[i].layout);
  }

  /* The path unit is unsigned and 16 bits wide in C as well. */
  expect_equal("sizeof(korvane_native_path_char)",
               sizeof(korvane_native_path_char), 2);
  expect_equal("(korvane_native_path_char)-1",
               (unsigned long)(korvane_native_path_char)-1, 0xFFFFul);

  expect_equal("offsetof(korvane_native_result, message)",
               offsetof(korvane_native_result, message), 128);
  expect_equal("sizeof(korvane_native_result.message)",
               sizeof(((korvane_native_result*)0)->message),
               KORVANE_NATIVE_MESSAGE_CAPACITY);
  expect_equal("KORVANE_NATIVE_API_VERSION", KORVANE_NATIVE_API_VERSION,
               0x00010007ul);

#if defined(KNI_HEADER_TEST_LINKED)
  expect_equal("korvane_native_api_version()", korvane_native_api_version(),
               KORVANE_NATIVE_API_VERSION);
  expect_equal("korvane_native_config_size()", korvane_native_config_size(),
               sizeof(korvane_native_config));
  expect_equal("korvane_native_result_size()", korvane_native_result_size(),
               sizeof(korvane_native_result));
  expect_equal("korvane_native_worker_result_size()",
               korvane_native_worker_result_size(),
               sizeof(korvane_native_worker_result));
  expect_equal("korvane_native_throughput_window_size()",
               korvane_native_throughput_window_size(),
               sizeof(korvane_native_throughput_window));
#endif

  if (failures == 0) {
    printf("header_c_test: all checks passed\n");
    return 0;
  }
  return 1;
}
