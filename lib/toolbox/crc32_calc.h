#pragma once

#include <stddef.h>
#include <stdint.h>

#include <storage.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CRC-32 of IEEE 802.3 (reflected, 0xEDB88320), continued from crc (0 to start), so
 * crc32_calc_buffer(crc32_calc_buffer(0, a), b) is the CRC of a followed by b. */
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

/* Percentage of a file done at position, for progress reports; exact for any file size a
 * volume can hold (the product position x 100 is taken in 64 bits). */
uint8_t crc32_progress_percent(uint64_t position, uint64_t size);

typedef void (*Crc32FileProgressCb)(uint8_t percent, void* context);

/* CRC-32 of the whole open file, read from its start in 512-byte pieces; progress (or NULL)
 * is told the percentage done at each multiple of 512 bytes. The file stays open at its end.
 * A file that is not open or cannot seek to 0 is fatal. */
uint32_t crc32_calc_file(File* file, Crc32FileProgressCb progress, void* context);

#ifdef __cplusplus
}
#endif
