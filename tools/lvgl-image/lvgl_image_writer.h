// Writes LVGL 9 binary images: a 12-byte little-endian header (magic 0x19, colour format,
// flags, width, height, stride, reserved) followed by the pixel data; indexed formats carry
// their palette (B, G, R, A per entry) first. Also PNG files for host tests and tools. Host code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lvgl_image {

enum class Format : uint8_t { L8 = 0x06, I1 = 0x07, RGB888 = 0x0F, ARGB8888 = 0x10 };

constexpr uint8_t kMagic = 0x19;
constexpr uint16_t kFlagPremultiplied = 0x0001;

struct Rgba {
    uint8_t r, g, b, a;
};

// Bytes per row as LVGL lays them out (no padding beyond whole bytes).
uint32_t stride_of(Format format, uint32_t width);

// The file's bytes for a width x height picture given as RGBA pixels, row by row.
// I1 keeps the palette given (two entries); a pixel takes entry 1 when it is nearer to it.
// L8 takes the luminance LVGL uses. Empty on a size that does not fit the header.
std::vector<uint8_t> encode(Format format, uint32_t width, uint32_t height, std::span<const Rgba> pixels,
                            std::span<const Rgba> palette = {}, uint16_t flags = 0);

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// A PNG file of 8-bit R, G, B (or R, G, B, A) pixels given row by row. Empty when the pixels
// do not fill width x height.
std::vector<uint8_t> png_from_rgb(uint32_t width, uint32_t height, std::span<const uint8_t> rgb);
std::vector<uint8_t> png_from_rgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

}  // namespace lvgl_image
