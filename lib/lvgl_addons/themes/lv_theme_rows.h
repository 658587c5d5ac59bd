// How a theme's table of class rows is written and applied (shared by both themes).
#pragma once

#include <cstddef>

#include "lv_themes.h"

namespace lv_theme_rows {

struct StyleUse {
    lv_style_t my_theme_styles_t::*style;
    lv_style_selector_t selector;
};

// Matched by the class's exact name; `snap_center` makes the object snap its vertical scroll to
// the centre.
struct Row {
    const char* class_name;
    bool snap_center;
    StyleUse uses[5];
    size_t count;
};

// A plain object and a bar are matched by their class; the screen rows are the theme's own.
struct Table {
    const StyleUse* obj;
    size_t obj_count;
    const StyleUse* bar;
    size_t bar_count;
    const Row* rows;
    size_t row_count;
};

my_theme_t* theme_alloc(lv_display_t* display, const lv_font_t* small, const lv_font_t* normal,
                        const lv_font_t* large, lv_theme_apply_cb_t apply_cb);
void theme_apply(lv_theme_t* theme, lv_obj_t* obj, const Table& table);

} // namespace lv_theme_rows
