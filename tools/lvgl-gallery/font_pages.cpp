// Every character of each firmware font drawn with the graphics layer's labels, one line box per
// row. Line boxes are shaded in turn and the base line of each is a red line, so glyphs can be
// checked against the font's line height and base line.
#include <algorithm>
#include <cstdio>

#include "gallery.h"
#include "lvgl_fonts.h"

namespace {

struct NamedFont {
    const char* name;
    const lv_font_t* font;
};

constexpr NamedFont fonts[] = {
    {"lv_font_tiny_6", &lv_font_tiny_6},
    {"lv_font_tiny5_8", &lv_font_tiny5_8},
    {"lv_font_cubic_12", &lv_font_cubic_12},
    {"lv_font_ark_regular_10", &lv_font_ark_regular_10},
    {"lv_font_ark_regular_20", &lv_font_ark_regular_20},
    {"lv_font_ark_numerals_regular_10", &lv_font_ark_numerals_regular_10},
    {"lv_font_ark_numerals_condensed_10", &lv_font_ark_numerals_condensed_10},
    {"lv_font_ark_numerals_small_10", &lv_font_ark_numerals_small_10},
    {"lv_font_somybmp_7", &lv_font_somybmp_7},
};

constexpr int margin = 2;
constexpr int per_row = 16;

std::string utf8(uint32_t cp) {
    std::string s;
    if(cp < 0x80) {
        s += (char)cp;
    } else if(cp < 0x800) {
        s += (char)(0xC0 | cp >> 6);
        s += (char)(0x80 | (cp & 0x3F));
    } else {
        s += (char)(0xE0 | cp >> 12);
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    }
    return s;
}

// The characters a font holds, read from its character maps, in rows of up to 16; each map
// starts a new row.
std::vector<std::string> character_rows(const lv_font_t* font) {
    auto* dsc = static_cast<const lv_font_fmt_txt_dsc_t*>(font->dsc);
    std::vector<std::string> rows;
    for(uint16_t m = 0; m < dsc->cmap_num; m++) {
        const lv_font_fmt_txt_cmap_t& c = dsc->cmaps[m];
        std::vector<uint32_t> cps;
        if(c.unicode_list == nullptr)
            for(uint32_t k = 0; k < c.range_length; k++) cps.push_back(c.range_start + k);
        else
            for(uint16_t k = 0; k < c.list_length; k++) cps.push_back(c.range_start + c.unicode_list[k]);
        for(size_t i = 0; i < cps.size(); i++) {
            if(i % per_row == 0) rows.emplace_back();
            rows.back() += utf8(cps[i]);
        }
    }
    return rows;
}

void add_label(lv_obj_t* parent, const lv_font_t* font, const std::string& text, int y) {
    lv_obj_t* label = lv_label_create(parent);
    lv_obj_set_style_text_font(label, font, 0);
    lv_obj_set_style_text_color(label, lv_color_white(), 0);
    lv_obj_set_style_pad_all(label, 0, 0);
    lv_label_set_text(label, text.c_str());
    lv_obj_set_pos(label, margin, y);
}

bool font_page_write(const NamedFont& nf, const std::string& dir, int scale) {
    const lv_font_t* font = nf.font;
    const int lh = font->line_height;
    std::vector<std::string> rows = character_rows(font);
    char title[96];
    std::snprintf(title, sizeof title, "%s %d/%d", nf.name, (int)lh, (int)font->base_line);
    const lv_font_t* title_font = &lv_font_tiny5_8;
    const int top = margin + title_font->line_height + margin;

    int width = lv_text_get_width(title, (uint32_t)std::string(title).size(), title_font, 0);
    for(const std::string& r : rows) width = std::max(width, lv_text_get_width(r.c_str(), (uint32_t)r.size(), font, 0));
    const int w = width + 2 * margin;
    // Room below for the base line of a font whose base line lies under its line box.
    const int h = top + (int)rows.size() * lh + std::max(margin, 1 - (int)font->base_line);

    Canvas canvas(w, h, LV_COLOR_FORMAT_RGB888);
    lv_obj_t* screen = canvas.screen();
    lv_obj_set_style_bg_color(screen, lv_color_black(), 0);
    lv_obj_set_style_bg_opa(screen, LV_OPA_COVER, 0);
    add_label(screen, title_font, title, margin);
    for(size_t i = 0; i < rows.size(); i++) add_label(screen, font, rows[i], top + (int)i * lh);
    canvas.refresh();

    // Scale up; ink stays white, the background shows each line box, red marks base lines.
    const int sw = w * scale, sh = h * scale;
    std::vector<uint8_t> out((size_t)sw * sh * 3);
    for(int y = 0; y < sh; y++) {
        int py = y / scale;
        int line = py >= top ? (py - top) / lh : -1;
        bool in_box = line >= 0 && line < (int)rows.size();
        for(int x = 0; x < sw; x++) {
            const uint8_t* p = canvas.px(x / scale, py);
            uint8_t r = p[2], g = p[1], b = p[0];
            if(r == 0 && g == 0 && b == 0 && in_box) {
                bool odd = line % 2;
                r = odd ? 0x30 : 0x18, g = odd ? 0x30 : 0x28, b = odd ? 0x48 : 0x40;
            }
            uint8_t* q = &out[(size_t)(y * sw + x) * 3];
            q[0] = r, q[1] = g, q[2] = b;
        }
    }
    for(size_t i = 0; i < rows.size(); i++) {
        int base_y = (top + (int)i * lh + lh - (int)font->base_line) * scale;
        if(base_y >= sh) continue;
        for(int x = 0; x < sw; x++) {
            uint8_t* q = &out[(size_t)(base_y * sw + x) * 3];
            if(q[0] != 0xFF) q[0] = 0xE0, q[1] = 0x30, q[2] = 0x30;
        }
    }
    return page_write(dir + "/" + nf.name + ".png", (uint32_t)sw, (uint32_t)sh, out);
}

}  // namespace

bool font_pages_write(const std::string& dir, int scale) {
    bool ok = true;
    for(const NamedFont& f : fonts) ok = font_page_write(f, dir, scale) && ok;
    return ok;
}
