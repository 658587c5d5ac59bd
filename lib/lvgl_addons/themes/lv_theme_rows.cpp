/*
 * Builds a theme and dresses objects from a table of class names. theme_alloc returns a zeroed
 * theme with its styles initialised and the shared ones filled; a particular theme then sets its
 * own properties and passes an apply callback that ends in theme_apply with its table. Both sides
 * cast between lv_theme_t and my_theme_t, which works because `base` is the first member. Objects
 * refer to the styles inside the theme, so it must outlive them.
 */
#include "lv_theme_rows.h"

#include <cstdlib>
#include <cstring>

namespace lv_theme_rows {

namespace {

// Each use names a style by member pointer, so one constant table can serve any theme instance.
void add_uses(my_theme_t* theme, lv_obj_t* obj, const StyleUse* uses, size_t count) {
    for(size_t i = 0; i < count; i++) lv_obj_add_style(obj, &(theme->styles.*uses[i].style), uses[i].selector);
}

bool name_is(const lv_obj_class_t* class_p, const char* name) {
    return class_p->name != nullptr && strcmp(class_p->name, name) == 0;
}

using S = my_theme_styles_t;
const StyleUse obj_uses[] = {{&S::normal, main}, {&S::scrollbar, scrollbar}};
const StyleUse bar_uses[] = {{&S::normal, main}, {&S::focused, LV_PART_INDICATOR}};

void common_styles_init(S& s, const lv_theme_t& th, const Common& common) {
    lv_style_set_bg_opa(&s.screen, LV_OPA_COVER);
    lv_style_set_bg_color(&s.screen, lv_color_black());

    lv_style_set_text_opa(&s.normal, LV_OPA_COVER);
    lv_style_set_text_color(&s.normal, lv_color_hex(common.normal_text));
    lv_style_set_text_font(&s.normal, th.font_normal);

    lv_style_set_text_opa(&s.focused, LV_OPA_COVER);
    lv_style_set_text_color(&s.focused, lv_color_white());

    lv_style_set_bg_opa(&s.scrollbar, LV_OPA_COVER);
    lv_style_set_bg_color(&s.scrollbar, lv_color_white());
    lv_style_set_width(&s.scrollbar, common.scrollbar_width);
}

} // namespace

my_theme_t* theme_alloc(lv_display_t* display, const lv_font_t* small, const lv_font_t* normal,
                        const lv_font_t* large, lv_theme_apply_cb_t apply_cb, const Common& common) {
    my_theme_t* theme = static_cast<my_theme_t*>(calloc(1, sizeof(my_theme_t)));
    theme->base.disp = display;
    theme->base.font_small = small;
    theme->base.font_normal = normal;
    theme->base.font_large = large;
    theme->base.apply_cb = apply_cb;
    // Walks the struct as an array, so my_theme_styles_t may hold nothing but lv_style_t members.
    lv_style_t* styles = reinterpret_cast<lv_style_t*>(&theme->styles);
    for(size_t i = 0; i < sizeof(my_theme_styles_t) / sizeof(lv_style_t); i++) lv_style_init(&styles[i]);
    common_styles_init(theme->styles, theme->base, common);
    return theme;
}

void theme_apply(lv_theme_t* base, lv_obj_t* obj, const Table& table) {
    my_theme_t* theme = reinterpret_cast<my_theme_t*>(base);
    if(lv_obj_get_parent(obj) == nullptr) {
        lv_obj_add_style(obj, &theme->styles.screen, LV_PART_MAIN);
        lv_obj_add_style(obj, &theme->styles.scrollbar, LV_PART_SCROLLBAR);
        return;
    }
    const lv_obj_class_t* class_p = lv_obj_get_class(obj);
    if(class_p == &lv_obj_class) return add_uses(theme, obj, obj_uses, 2);
    if(class_p == &lv_bar_class) return add_uses(theme, obj, bar_uses, 2);
    // The first row with the name wins and a later duplicate is never reached; a class without a
    // row gets no style.
    for(size_t i = 0; i < table.row_count; i++) {
        const Row& row = table.rows[i];
        if(!name_is(class_p, row.class_name)) continue;
        if(row.snap_center) lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
        add_uses(theme, obj, row.uses, row.count);
        return;
    }
}

} // namespace lv_theme_rows
