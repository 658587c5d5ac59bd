// Platform hooks that the firmware supplies to the HTTP layer, here for the tests.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hooks.h"
#include "mongoose.h"

// Supplies the clock, random bytes and log output that the HTTP layer asks for, with a clock that
// tests can set by hand.
uint64_t test_clock_ms = 0;

uint64_t mg_millis(void) {
  if (test_clock_ms != 0) return test_clock_ms;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// A fixed fill keeps runs repeatable; two calls give the same bytes.
bool mg_random(void* buf, size_t len) {
  memset(buf, 0xA5, len);
  return true;
}

void mg_log_prefix(int ll, const char* file, int line, const char* fname) {
  (void) file;
  fprintf(stderr, "mg[%d] %s:%d ", ll, fname, line);
}

void mg_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}
