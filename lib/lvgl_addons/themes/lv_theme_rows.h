// How a theme's table of class rows is written and applied (shared by both themes).
#pragma once

#include <cstddef>

#include "lv_themes.h"

namespace lv_theme_rows {

struct StyleUse {
    lv_style_t my_theme_styles_t::*style;
    lv_style_selector_t selector;
};

constexpr lv_style_selector_t main = LV_PART_MAIN;
constexpr lv_style_selector_t focused = LV_PART_MAIN | LV_STATE_FOCUSED;
constexpr lv_style_selector_t edited = LV_PART_MAIN | LV_STATE_EDITED;
constexpr lv_style_selector_t disabled = LV_PART_MAIN | LV_STATE_DISABLED;
constexpr lv_style_selector_t scrollbar = LV_PART_SCROLLBAR;

// Matched by the class's exact name; `snap_center` makes the object snap its vertical scroll to
// the centre.
struct Row {
    const char* class_name;
    bool snap_center;
    StyleUse uses[5];
    size_t count;
};

struct Table {
    const Row* rows;
    size_t row_count;
};

// What both themes share: the screen, `normal` text of the given colour in the normal font,
// white `focused` text and a white scrollbar of the given width.
struct Common {
    uint32_t normal_text;
    int32_t scrollbar_width;
};

my_theme_t* theme_alloc(lv_display_t* display, const lv_font_t* small, const lv_font_t* normal,
                        const lv_font_t* large, lv_theme_apply_cb_t apply_cb, const Common& common);
// A screen gets `screen` and `scrollbar`; a plain object `normal` and `scrollbar`, a bar `normal`
// and `focused` on its indicator (the same on both displays); any other class its row.
void theme_apply(lv_theme_t* theme, lv_obj_t* obj, const Table& table);

} // namespace lv_theme_rows
