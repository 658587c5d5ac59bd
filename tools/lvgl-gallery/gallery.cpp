/*
 * Gives each page an LVGL display that renders in place into one whole-screen buffer, so pixels
 * can be read straight from it after a refresh, and turns finished RGB pixels into a PNG file.
 */
#include "gallery.h"

#include <cstdio>

#include "lvgl_image_writer.h"

namespace li = lvgl_image;

namespace {

// Nothing needs copying out, as the pixels already lie in the canvas's buffer; LVGL must still be
// told that the flush is over.
void flush(lv_display_t* d, const lv_area_t*, uint8_t*) { lv_display_flush_ready(d); }

}  // namespace

Canvas::Canvas(int32_t w, int32_t h, lv_color_format_t cf)
    : buf_(size_t(w) * h * lv_color_format_get_size(cf)), disp_(lv_display_create(w, h)) {
    lv_display_set_flush_cb(disp_, flush);
    lv_display_set_color_format(disp_, cf);
    lv_display_set_buffers(disp_, buf_.data(), nullptr, uint32_t(buf_.size()), LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_default(disp_);
}

Canvas::~Canvas() { lv_display_delete(disp_); }

const uint8_t* Canvas::px(int32_t x, int32_t y) const {
    return static_cast<const uint8_t*>(lv_draw_buf_goto_xy(lv_display_get_buf_active(disp_), x, y));
}

bool page_write(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> png = li::png_from_rgb(w, h, rgb);
    bool ok = !png.empty() && li::write_file(path, png);
    printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
    return ok;
}

