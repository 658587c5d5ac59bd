// The panels as PNG files.
#include "models.hpp"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim::board {

// `pixels` holds rows from top to bottom with no padding, `width * channels` bytes each; 3
// channels mean RGB and any other count is written as grey. On false, `*error` is set, but a
// partial file may remain.
bool write_png(const std::string& path, int width, int height, int channels, const uint8_t* pixels,
               std::string* error) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this `setjmp`, so a failure in any later png call
    // also lands in this branch, which frees the structures and closes the file.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        fclose(f);
        *error = "cannot encode PNG";
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8,
                 channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; y++) png_write_row(png, &pixels[size_t(y * width * channels)]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // stdio may hold the last bytes until the close, so a full disk can show up only here.
    if (fclose(f) != 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool oled_write_png(const std::string& path, std::string* error) {
    auto pixels = oled_render();
    return write_png(path, kOledWidth, kOledHeight, 1, pixels.data(), error);
}

}  // namespace sim::board
