/*
 * Validates the header of a frame animation file and works out where frames lie and how long each
 * is shown. The header is decoded into AnimFormatInfo, and the offset and period helpers then rely
 * on those checked values, so parsing must succeed before they are called.
 */
#include "anim_format.h"

#include "tavo_log.h"

#define TAG "AnimImage"

namespace {

// Built byte by byte, so neither the alignment of the buffer nor the CPU's byte order matters: 69
// 00 00 00 in hex reads as 105.
uint32_t u32_at(const uint8_t* bytes, size_t offset) {
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
}

bool side_ok(uint32_t side) {
    return side >= 1 && side <= ANIM_FORMAT_SIDE_MAX;
}

// The checks in the order their log lines come.
bool header_ok(const uint8_t* header, uint64_t file_size, AnimFormatInfo* info) {
    const uint32_t magic = u32_at(header, 0);
    const uint32_t version = u32_at(header, 4);
    *info = AnimFormatInfo{u32_at(header, 8), u32_at(header, 12), u32_at(header, 16), u32_at(header, 20),
                           u32_at(header, 24), 0};
    if(magic != ANIM_FORMAT_MAGIC) {
        TAVO_LOG_E(TAG, "Invalid magic num: %ld", long(magic));
        return false;
    }
    if(version != ANIM_FORMAT_VERSION) {
        TAVO_LOG_E(TAG, "Invalid  format version: %ld", long(version));
        return false;
    }
    if(info->fps > ANIM_FORMAT_FPS_MAX) {
        TAVO_LOG_E(TAG, "Unsupported fps: %ld. Must be less than %d", long(info->fps), ANIM_FORMAT_FPS_MAX);
        return false;
    }
    if(info->bytes_per_pixel != 3 && info->bytes_per_pixel != 1) {
        TAVO_LOG_E(TAG, "Unsupported bytes per pixel: %lu. Must be 3 (RGB888) or 1 (L8)",
                   (unsigned long)info->bytes_per_pixel);
        return false;
    }
    // Must come before the multiplication below: with both sides capped at 1024 a frame is at most
    // 3145728 bytes, which fits a 32-bit size_t.
    if(!side_ok(info->width) || !side_ok(info->height)) {
        TAVO_LOG_E(TAG, "Unsupported size: %lux%lu. Must be 1 to %d pixels a side", (unsigned long)info->width,
                   (unsigned long)info->height, ANIM_FORMAT_SIDE_MAX);
        return false;
    }
    if(info->frame_count == 0) {
        TAVO_LOG_E(TAG, "No frames");
        return false;
    }
    // At most 2^32 frames of 3 * 2^20 bytes: the product stays below 2^54.
    info->frame_size = size_t(info->width) * info->height * info->bytes_per_pixel;
    const uint64_t expected = ANIM_FORMAT_HEADER_SIZE + uint64_t(info->frame_size) * info->frame_count;
    // The match is exact, so both cut-off files and trailing bytes are refused. Two 10x10 frames
    // of 3 bytes per pixel need 28 + 2 * 300 = 628 bytes.
    if(file_size != expected) {
        TAVO_LOG_E(TAG, "Frames: %ld, BPP: %ld, Width: %ld, Height: %ld", long(info->frame_count),
                   long(info->bytes_per_pixel), long(info->width), long(info->height));
        TAVO_LOG_E(TAG, "Incorrect file size: %zu. Expected size: %zu", size_t(file_size), size_t(expected));
        return false;
    }
    return true;
}

}  // namespace

// On false, info may already hold unchecked header values and must not be used.
bool anim_format_parse_header(const uint8_t header[ANIM_FORMAT_HEADER_SIZE], uint64_t file_size,
                              AnimFormatInfo* info) {
    if(header_ok(header, file_size, info)) return true;
    TAVO_LOG_E(TAG, "Corrupt or invalid file");
    return false;
}

uint64_t anim_format_frame_offset(const AnimFormatInfo* info, uint32_t index) {
    // Widened before multiplying, since the product can exceed 32 bits. The index is not compared
    // with frame_count here.
    return ANIM_FORMAT_HEADER_SIZE + uint64_t(index) * info->frame_size;
}

uint32_t anim_format_frame_period_ms(const AnimFormatInfo* info) {
    // Whole milliseconds, rounded down: 30 fps gives 33.
    return info->fps == 0 ? 0 : 1000 / info->fps;
}
