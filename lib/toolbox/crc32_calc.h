#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CRC-32 of IEEE 802.3 (reflected, 0xEDB88320), continued from crc (0 to start), so
 * crc32_calc_buffer(crc32_calc_buffer(0, a), b) is the CRC of a followed by b. */
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

/* Percentage of a file done at position, for progress reports; exact for any file size a
 * volume can hold (the product position x 100 is taken in 64 bits). */
uint8_t crc32_progress_percent(uint64_t position, uint64_t size);

#ifdef __cplusplus
}
#endif
