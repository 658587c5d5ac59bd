/*
 * Encodes pictures in memory as LVGL binary images or PNG files, and writes byte buffers to disk.
 * encode appends header, palette and rows to one vector; the two PNG functions differ in colour
 * type and channel count and share png_encode, which uses libspng. Both routes report failure as
 * an empty vector. Test for that before calling write_file, which would create an empty file from
 * it and report success.
 */
#include "lvgl_image_writer.h"

#include <spng.h>

#include <cstdio>
#include <cstdlib>

namespace lvgl_image {

// I1 rounds up to whole bytes: 10 pixels take (10 + 7) / 8 = 2.
uint32_t stride_of(Format format, uint32_t width) {
    switch(format) {
        case Format::I1: return (width + 7) / 8;
        case Format::L8: return width;
        case Format::RGB888: return width * 3;
        case Format::ARGB8888: return width * 4;
    }
    return 0;
}

static void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t((v >> 8) & 0xFF));
}

// Squared distance over all four channels, alpha included; the largest, 4 x 255 x 255, fits
// easily.
static uint32_t distance(const Rgba& a, const Rgba& b) {
    auto d = [](int x, int y) { return uint32_t((x - y) * (x - y)); };
    return d(a.r, b.r) + d(a.g, b.g) + d(a.b, b.b) + d(a.a, b.a);
}

std::vector<uint8_t> encode(Format format, uint32_t width, uint32_t height, std::span<const Rgba> pixels,
                            std::span<const Rgba> palette, uint16_t flags) {
    uint32_t stride = stride_of(format, width);
    // Every size goes into a 16-bit field, and the stride can run out before the width: ARGB8888
    // fits at 16383 pixels (65532 bytes) but not at 16384 (65536).
    if(width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF || stride > 0xFFFF) return {};
    if(pixels.size() != size_t(width) * height) return {};
    if(format == Format::I1 && palette.size() != 2) return {};
    std::vector<uint8_t> out;
    out.push_back(kMagic);
    out.push_back(uint8_t(format));
    put16(out, flags);
    put16(out, width);
    put16(out, height);
    put16(out, stride);
    put16(out, 0);
    for(const Rgba& p : palette) out.insert(out.end(), {p.b, p.g, p.r, p.a});
    for(uint32_t y = 0; y < height; y++) {
        size_t row = out.size();
        // The zero fill matters for I1, which only sets bits.
        out.resize(row + stride, 0);
        for(uint32_t x = 0; x < width; x++) {
            const Rgba& p = pixels[size_t(y) * width + x];
            uint8_t* d = &out[row];
            switch(format) {
                case Format::I1:
                    // The leftmost pixel is the top bit: x = 10 sets 0x20 in byte 1. A pixel
                    // equally near to both entries stays 0.
                    if(distance(p, palette[1]) < distance(p, palette[0])) d[x / 8] |= uint8_t(0x80 >> (x % 8));
                    break;
                // The weights add up to 256, so white stays at 255 after the shift. Alpha is
                // dropped.
                case Format::L8: d[x] = uint8_t((p.r * 77 + p.g * 151 + p.b * 28) >> 8); break;
                case Format::RGB888:
                    d[x * 3] = p.b, d[x * 3 + 1] = p.g, d[x * 3 + 2] = p.r;
                    break;
                case Format::ARGB8888:
                    d[x * 4] = p.b, d[x * 4 + 1] = p.g, d[x * 4 + 2] = p.r, d[x * 4 + 3] = p.a;
                    break;
            }
        }
    }
    return out;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if(f == nullptr) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing comes first so that it happens even after a short write, and because buffered data
    // may fail only then.
    return fclose(f) == 0 && ok;
}

static std::vector<uint8_t> png_encode(uint32_t width, uint32_t height, uint8_t color_type, size_t channels,
                                       std::span<const uint8_t> pixels) {
    if(width == 0 || height == 0 || pixels.size() != size_t(width) * height * channels) return {};
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if(ctx == nullptr) return {};
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = color_type;
    int err = spng_set_ihdr(ctx, &ihdr);
    // SPNG_FMT_PNG means the pixels already have the layout the header describes, so nothing is
    // converted.
    if(err == 0) err = spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t size = 0;
    // The buffer passes to the caller here, so it outlives the context and is released with free
    // below.
    auto* buf = err == 0 ? static_cast<uint8_t*>(spng_get_png_buffer(ctx, &size, &err)) : nullptr;
    spng_ctx_free(ctx);
    std::vector<uint8_t> out;
    if(buf != nullptr && err == 0) out.assign(buf, buf + size);
    free(buf);
    return out;
}

std::vector<uint8_t> png_from_rgb(uint32_t width, uint32_t height, std::span<const uint8_t> rgb) {
    return png_encode(width, height, SPNG_COLOR_TYPE_TRUECOLOR, 3, rgb);
}

std::vector<uint8_t> png_from_rgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
    return png_encode(width, height, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 4, rgba);
}

}  // namespace lvgl_image
