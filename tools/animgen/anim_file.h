// The .anim animation file: a 28-byte little-endian header (magic 105, format version 0, fps,
// bytes per pixel, width, height, frame count) followed by the raw frames, rows top to bottom.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr uint32_t anim_file_magic = 105;
constexpr uint32_t anim_file_version = 0;
constexpr uint32_t anim_file_fps_max = 100;
constexpr size_t anim_file_header_size = 28;

struct AnimInfo {
    uint32_t fps;
    uint32_t bytes_per_pixel;  // 3: B, G, R as the display buffers; 1: L8 grey
    uint32_t width;
    uint32_t height;
    uint32_t frame_count;
};

// Bytes of all frames, or 0 when the header is not one the firmware plays (a zero size or frame
// count, fps above 100, another pixel size, or a file of 4 GiB or more); `why` says which.
uint64_t anim_file_frames_size(const AnimInfo& info, std::string* why);

// The whole file for `frames` (frame_count frames back to back); false with `why` when the
// header is refused or `frames` is not exactly that long.
bool anim_file_encode(const AnimInfo& info, std::span<const uint8_t> frames, std::vector<uint8_t>& out,
                      std::string* why);
