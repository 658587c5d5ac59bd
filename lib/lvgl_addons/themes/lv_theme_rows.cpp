#include "lv_theme_rows.h"

#include <cstdlib>
#include <cstring>

namespace lv_theme_rows {

namespace {

void add_uses(my_theme_t* theme, lv_obj_t* obj, const StyleUse* uses, size_t count) {
    for(size_t i = 0; i < count; i++) lv_obj_add_style(obj, &(theme->styles.*uses[i].style), uses[i].selector);
}

bool name_is(const lv_obj_class_t* class_p, const char* name) {
    return class_p->name != nullptr && strcmp(class_p->name, name) == 0;
}

} // namespace

my_theme_t* theme_alloc(lv_display_t* display, const lv_font_t* small, const lv_font_t* normal,
                        const lv_font_t* large, lv_theme_apply_cb_t apply_cb) {
    my_theme_t* theme = static_cast<my_theme_t*>(calloc(1, sizeof(my_theme_t)));
    theme->base.disp = display;
    theme->base.font_small = small;
    theme->base.font_normal = normal;
    theme->base.font_large = large;
    theme->base.apply_cb = apply_cb;
    lv_style_t* styles = reinterpret_cast<lv_style_t*>(&theme->styles);
    for(size_t i = 0; i < sizeof(my_theme_styles_t) / sizeof(lv_style_t); i++) lv_style_init(&styles[i]);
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
    if(class_p == &lv_obj_class) return add_uses(theme, obj, table.obj, table.obj_count);
    if(class_p == &lv_bar_class) return add_uses(theme, obj, table.bar, table.bar_count);
    for(size_t i = 0; i < table.row_count; i++) {
        const Row& row = table.rows[i];
        if(!name_is(class_p, row.class_name)) continue;
        if(row.snap_center) lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
        add_uses(theme, obj, row.uses, row.count);
        return;
    }
}

} // namespace lv_theme_rows
