// What the gallery's pages share: a display to draw on, writing a page, the font pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lvgl.h"

// A display drawing straight into a whole-screen buffer of its own; the default display.
class Canvas {
public:
    Canvas(int32_t w, int32_t h, lv_color_format_t cf);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    lv_obj_t* screen() const { return lv_display_get_screen_active(disp_); }
    void refresh() const { lv_refr_now(disp_); }
    // The pixel's bytes as the display keeps them: B, G, R for RGB888, the grey level for L8.
    const uint8_t* px(int32_t x, int32_t y) const;

private:
    std::vector<uint8_t> buf_;
    lv_display_t* disp_;
};

// Writes a picture of 8-bit R, G, B pixels as a PNG file and says so on stdout.
bool page_write(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb);

// One page for each firmware font, DIR/<font>.png, scaled up `scale` times.
bool font_pages_write(const std::string& dir, int scale);
