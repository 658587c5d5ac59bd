/* The .anim frame animation file: a 28-byte little-endian header (magic 105, format version 0,
 * fps, bytes per pixel, width, height, frame count) followed by the frames back to back, rows
 * top to bottom. Files come from the card and may be uploaded, so the header is checked
 * against the file's size before anything is allocated from it. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ANIM_FORMAT_HEADER_SIZE 28
#define ANIM_FORMAT_MAGIC 105
#define ANIM_FORMAT_VERSION 0
#define ANIM_FORMAT_FPS_MAX 100
/* No display is larger; the cap keeps every size product far inside 64 bits. */
#define ANIM_FORMAT_SIDE_MAX 1024

typedef struct {
    uint32_t fps;             /* 0: a still picture */
    uint32_t bytes_per_pixel; /* 3: RGB888 (bytes B, G, R), 1: L8 */
    uint32_t width;
    uint32_t height;
    uint32_t frame_count;
    size_t frame_size; /* width * height * bytes_per_pixel */
} AnimFormatInfo;

/* Checks `header` against a file of `file_size` bytes. A refusal logs why, then "Corrupt or
 * invalid file" (tag "AnimImage"), and returns false. */
bool anim_format_parse_header(const uint8_t header[ANIM_FORMAT_HEADER_SIZE], uint64_t file_size,
                              AnimFormatInfo* info);

/* Where frame `index` starts in the file. */
uint64_t anim_format_frame_offset(const AnimFormatInfo* info, uint32_t index);

/* Milliseconds between frames: 1000 / fps, or 0 for a still picture (fps 0), which shows its
 * first frame and never runs a timer. */
uint32_t anim_format_frame_period_ms(const AnimFormatInfo* info);

#ifdef __cplusplus
}
#endif
