// SPDX-License-Identifier: GPL-3.0-or-later
/* A stand-in for the OpenCC C interface whose every answer a test chooses, built once
 * with all four functions, once each without opencc_open or opencc_convert_utf8, and
 * once without opencc_convert_utf8_free and opencc_close. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

enum { OK = 0, RETURN_NULL = 1, RETURN_ALL_ONES = 2, RETURN_INVALID_UTF8 = 3 };

static int open_mode;
static int convert_mode;
static int counts[4]; /* opens, converts, frees, closes */
static char last_config[64];
static size_t last_length;
static void* const kHandle = (void*)&open_mode;

EXPORT void fake_opencc_set_modes(int open, int convert) {
  open_mode = open;
  convert_mode = convert;
  memset(counts, 0, sizeof counts);
  last_config[0] = '\0';
  last_length = 0;
}

EXPORT const int* fake_opencc_counts(void) {
  return counts;
}
EXPORT const char* fake_opencc_last_config(void) {
  return last_config;
}
EXPORT size_t fake_opencc_last_length(void) {
  return last_length;
}

#ifndef FAKE_OPENCC_WITHOUT_OPEN
EXPORT void* opencc_open(const char* config) {
  counts[0]++;
  strncpy(last_config, config, sizeof last_config - 1);
  if (open_mode == RETURN_NULL) return NULL;
  if (open_mode == RETURN_ALL_ONES) return (void*)(intptr_t)-1;
  return kHandle;
}
#endif

#ifndef FAKE_OPENCC_WITHOUT_CONVERT
/* Upper-cases ASCII so that a test sees the text went through. */
EXPORT char* opencc_convert_utf8(void* converter, const char* input, size_t length) {
  counts[1]++;
  last_length = length;
  if (converter != kHandle || input[length] != '\0') return NULL;
  if (convert_mode == RETURN_NULL) return NULL;
  if (convert_mode == RETURN_ALL_ONES) return (char*)(intptr_t)-1;
  if (convert_mode == RETURN_INVALID_UTF8) return strdup("bad \xff byte");
  char* out = malloc(length + 1);
  for (size_t i = 0; i <= length; i++)
    out[i] = (input[i] >= 'a' && input[i] <= 'z') ? input[i] - 32 : input[i];
  return out;
}
#endif

#ifndef FAKE_OPENCC_WITHOUT_FREE_AND_CLOSE
EXPORT void opencc_convert_utf8_free(char* text) {
  counts[2]++;
  free(text);
}

EXPORT int opencc_close(void* converter) {
  if (converter != kHandle) return -1;
  counts[3]++;
  return 0;
}
#endif
