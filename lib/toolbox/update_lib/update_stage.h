#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the stage loader runs: a RAM image of 1 to UPDATE_STAGE_SIZE_MAX bytes, moved to the start
 * of RAM and entered through the stack pointer and entry point of its vector table. */
#define UPDATE_STAGE_SIZE_MAX 0x200000u
#define UPDATE_STAGE_RAM_BASE 0x20000000u
#define UPDATE_STAGE_RAM_SIZE 0x270000u
#define UPDATE_STAGE_DIGEST_SIZE 32u
#define UPDATE_STAGE_SIGNATURE_SIZE 64u
/* The manifest's signature lies beside it, under its name with this suffix. */
#define UPDATE_SIGNATURE_SUFFIX ".sig"
#define UPDATE_SIGNATURE_HEX_SIZE (2u * UPDATE_STAGE_SIGNATURE_SIZE)

bool update_stage_size_valid(uint64_t size);

/* The first 8 bytes of an image of size bytes (little-endian SP, then PC): the stack pointer lies
 * in RAM and the entry is a Thumb address inside the image. */
bool update_stage_entry_valid(const uint8_t* vectors, uint64_t size);

/* signature_hex: 128 hex digits of r then s, ECDSA P-256 over a SHA-256 digest (the manifest's),
 * made with the private half of the key the device trusts. */
bool update_signature_valid(const uint8_t digest[UPDATE_STAGE_DIGEST_SIZE], const char* signature_hex);

/* Whether digest_hex is the 64 hex digits of digest. */
bool update_digest_matches(const uint8_t digest[UPDATE_STAGE_DIGEST_SIZE], const char* digest_hex);

/* SHA-256 of a whole buffer. */
void update_stage_digest(const void* data, size_t size, uint8_t digest[UPDATE_STAGE_DIGEST_SIZE]);

#ifdef __cplusplus
}
#endif
