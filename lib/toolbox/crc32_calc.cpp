/*
 * Computes the CRC-32 with the reflected polynomial 0xEDB88320, over a buffer or a whole file. The
 * value is inverted on entry and exit, so a result can be passed back in to continue with the next
 * chunk, starting from 0; the file version does this in 512-byte reads.
 */
#include "crc32_calc.h"

#include <stdlib.h>

#include <array>

#include <tavo_crash.h>

namespace {

// The CRC of each nibble value: 64 bytes instead of the usual 1 KiB byte table.
constexpr std::array<uint32_t, 16> crc32_nibble_table = [] {
    std::array<uint32_t, 16> table{};
    for(uint32_t i = 0; i < table.size(); i++) {
        uint32_t crc = i;
        for(int bit = 0; bit < 4; bit++) {
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320U : 0);
        }
        table[i] = crc;
    }
    return table;
}();

static_assert(crc32_nibble_table[1] == 0x1DB71064U && crc32_nibble_table[15] == 0xBDBDF21CU);

} // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    crc = ~crc;
    for(size_t i = 0; i < size; i++) {
        crc ^= data[i];
        // The low nibble goes first, as the reflected form requires; two lookups cover the byte.
        crc = (crc >> 4) ^ crc32_nibble_table[crc & 0x0F];
        crc = (crc >> 4) ^ crc32_nibble_table[crc & 0x0F];
    }
    return ~crc;
}

uint8_t crc32_progress_percent(uint64_t position, uint64_t size) {
    if(size == 0 || position >= size) {
        return 100;
    }
    return static_cast<uint8_t>(position * 100 / size);
}

uint32_t crc32_calc_file(File* file, Crc32FileProgressCb progress, void* context) {
    tavo_check(file && storage_file_is_open(file) && storage_file_seek(file, 0, true));
    constexpr size_t buffer_size = 512;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(buffer_size));
    const uint64_t size = storage_file_size(file);
    uint64_t position = 0;
    uint32_t crc = 0;
    while(position < size) {
        const size_t got = storage_file_read(file, buffer, buffer_size);
        // A read of nothing before the end stops the loop, and the CRC so far is returned.
        if(got == 0) break;
        position += got;
        // A shorter last chunk is not reported: 1300 bytes give 39 and 78 percent, then no call
        // for 100.
        if(progress && position % buffer_size == 0) {
            progress(crc32_progress_percent(position, size), context);
        }
        crc = crc32_calc_buffer(crc, buffer, got);
    }
    free(buffer);
    return crc;
}
