#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <mbedtls/md5.h>

#include <storage.h>
#include <tavo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MD5_DIGEST_SIZE 16

/* Incremental MD5, fed in pieces (a file read 512 bytes at a time). */
typedef struct {
    mbedtls_md5_context context;
} Md5Calc;

void md5_calc_start(Md5Calc* md5);
void md5_calc_update(Md5Calc* md5, const void* data, size_t size);
/* Writes the digest and releases the context; start again to reuse it. */
void md5_calc_finish(Md5Calc* md5, uint8_t output[MD5_DIGEST_SIZE]);

void md5_calc_buffer(const void* data, size_t size, uint8_t output[MD5_DIGEST_SIZE]);

/* Opens path on file for reading, hashes it in 512-byte reads and closes it. False when it
 * cannot be opened or a read fails (output then holds the digest of what was read);
 * file_error (or NULL) gets the handle's error. */
bool md5_calc_file(File* file, const char* path, uint8_t output[MD5_DIGEST_SIZE], FS_Error* file_error);
/* The same as 32 lowercase hex digits; output is untouched on failure. */
bool md5_string_calc_file(File* file, const char* path, TavoString* output, FS_Error* file_error);

#ifdef __cplusplus
}
#endif
