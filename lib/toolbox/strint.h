#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

/* Parses an integer after optional whitespace and one sign. Base 0 takes the base from the
 * prefix ("0x" 16, "0b" 2, "0" 8, else 10); "0x" is skipped only for bases 0 and 16, "0b" only
 * for 0 and 2. A base other than 0 and 2..36 is fatal. On success stores the value in out and
 * the position after the last digit in end (both optional); on an error stores nothing.
 * Trailing characters are not an error. */
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base);

#ifdef __cplusplus
}
#endif
