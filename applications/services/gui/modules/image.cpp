/*
 * Shows a picture file through an LVGL image object, and falls back to a small built-in picture
 * when the source is not accepted. That placeholder is computed at compile time as a one-bit
 * indexed image and is also used by the animated image.
 */
#include "image.h"

#include <array>

#include "module_class.h"

struct Image {
    Widget base;
    lv_obj_t* image;
};

namespace {

constexpr uint32_t placeholder_side = 9;
// Rows are rounded up to whole bytes: 9 pixels take (9 + 7) / 8 = 2 bytes.
constexpr uint32_t placeholder_stride = (placeholder_side + 7) / 8;

// The outline plus two diagonals held one pixel clear of it; the 8 is the last index of a 9 pixel
// side.
constexpr bool placeholder_pixel(uint32_t x, uint32_t y) {
    return x == 0 || y == 0 || x == 8 || y == 8 || (y >= 2 && y <= 6 && (x == y || x == 8 - y));
}

// Palette (transparent, magenta; B, G, R, A each) and rows of one bit a pixel, first pixel in
// the highest bit.
constexpr std::array<uint8_t, 8 + placeholder_stride * placeholder_side> placeholder_bytes() {
    // The palette takes bytes 0 to 7, so pixel (8, 1) lands in byte 8 + 2 + 1 = 11, bit 0x80.
    std::array<uint8_t, 8 + placeholder_stride * placeholder_side> bytes{0, 0, 0, 0, 0xFF, 0x00, 0xFF, 0xFF};
    for(uint32_t y = 0; y < placeholder_side; y++)
        for(uint32_t x = 0; x < placeholder_side; x++)
            if(placeholder_pixel(x, y)) bytes[8 + y * placeholder_stride + x / 8] |= uint8_t(0x80 >> (x % 8));
    return bytes;
}

constexpr auto placeholder_data = placeholder_bytes();

void image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    reinterpret_cast<Image*>(obj)->image = lv_image_create(obj);
}

const lv_obj_class_t image_class =
    module_class("widget-image", sizeof(Image), LV_SIZE_CONTENT, LV_SIZE_CONTENT, image_constructor);

}  // namespace

const lv_image_dsc_t image_placeholder = {
    .header = {.magic = LV_IMAGE_HEADER_MAGIC, .cf = LV_COLOR_FORMAT_I1, .flags = 0, .w = placeholder_side,
               .h = placeholder_side, .stride = placeholder_stride, .reserved_2 = 0},
    .data_size = uint32_t(placeholder_data.size()),
    .data = placeholder_data.data(),
    .reserved = nullptr,
};

Image* image_alloc(Widget* parent) {
    return module_create<Image>(&image_class, parent);
}

void image_free(Image* image) {
    lv_obj_delete(module_obj(image));
}

Widget* image_get_base(Image* image) {
    tavo_check(image);
    return &image->base;
}

bool image_set_source(Image* image, const char* path) {
    tavo_check(image && path);
    // Cleared first so that a source left from an earlier call cannot pass for success in the
    // check below.
    lv_image_set_src(image->image, nullptr);
    lv_image_set_src(image->image, path);
    if(lv_image_get_src(image->image)) return true;
    lv_image_set_src(image->image, &image_placeholder);
    return false;
}
