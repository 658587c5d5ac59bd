#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Run-length encodes whole blocks of blk_size bytes into records:
 *   0x80 + n (1..127), then n blocks as they are;
 *   n (3..127), then one block repeated n times.
 * Bytes after the last whole block are not encoded. dest_len must exceed src_len. False with
 * *result_len 0 when the output would reach dest_len. */
bool rle_compress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len,
    size_t blk_size, size_t* result_len);

#ifdef __cplusplus
}
#endif
