// The front matrix's theme: dim grey text, focused text white, lists snapped to the middle row.
#include "lv_theme_rows.h"
#include "lvgl_fonts.h"

using namespace lv_theme_rows;
using S = my_theme_styles_t;

namespace {

// Styles are added in the order listed, and with equal selectors LVGL lets the later one win. The
// number closing a row is written by hand and must match the uses listed, five at most: a smaller
// one drops the last styles, a larger one reaches empty entries. Where `transparent` sits on the
// main selector, the part stays hidden until a style for a state such as focus brings it back.
const Row rows[] = {
    {"widget", false, {{&S::normal, main}}, 1},
    {"widget-label", false, {{&S::focused, main}}, 1},
    {"widget-menu", true, {}, 0},
    {"menu-item", false, {{&S::normal, main}, {&S::menu_item, main}, {&S::focused, focused}}, 3},
    {"menu-icon", false,
     {{&S::menu_icon, focused}, {&S::transparent, main}, {&S::margin_right, main}, {&S::margin_right, focused}}, 4},
    {"menu-sublabel", false, {{&S::menu_sublabel, main}, {&S::transparent, main}, {&S::focused, focused}}, 3},
    {"menu-arrow", false, {{&S::menu_arrow, main}, {&S::transparent, main}, {&S::focused, focused}}, 3},
    {"widget-submenu", true,
     {{&S::normal, main}, {&S::submenu, main}, {&S::scrollbar, scrollbar}}, 3},
    {"submenu-item", false, {{&S::focused, focused}}, 1},
    {"submenu-cursor", false, {{&S::transparent, main}, {&S::focused, focused}, {&S::submenu_cursor, main}}, 3},
    {"widget-var-item-list", true, {{&S::normal, main}, {&S::scrollbar, scrollbar}}, 2},
    {"var-item", false, {{&S::normal, main}, {&S::focused, focused}}, 2},
    {"var-item-editor", false, {{&S::normal, main}, {&S::focused, edited}, {&S::var_item_editor, main}}, 3},
    {"var-item-cursor", false,
     {{&S::transparent, main}, {&S::normal, edited}, {&S::focused, focused}, {&S::submenu_cursor, main}}, 4},
    {"var-item-arrow", false, {{&S::normal, disabled}}, 1},
    {"widget-timer-label", false, {{&S::timer_label, main}}, 1},
    {"widget-app-title-card", false, {{&S::app_title_card, main}}, 1},
    {"widget-slider-view", false, {{&S::slider_view, main}}, 1},
    {"slider-view-image", false, {{&S::slider_view_image, main}}, 1},
    {"slider-view-text-container", false, {{&S::slider_view_text_container, main}}, 1},
    {"slider-view-arrow-label", false, {{&S::disabled, disabled}}, 1},
};

const Table table = {rows, sizeof(rows) / sizeof(rows[0])};

constexpr uint32_t scroll_speed_px_per_s = 20;
constexpr uint32_t scroll_pause_ms = 1000;

// A line wider than the matrix cannot be read cut: a text is at most the panel's width, and
// one that scrolls (the modules' labels do) starts after a pause and rests between rounds.
void front_apply(lv_theme_t* theme, lv_obj_t* obj) {
    // The comparison is with the exact label class, so a class derived from it gets no width limit
    // here. Labels have no row in the table: for a label with a parent this is the single style
    // the theme adds.
    if(lv_obj_get_class(obj) == &lv_label_class)
        lv_obj_add_style(obj, &reinterpret_cast<my_theme_t*>(theme)->styles.label_line, main);
    lv_theme_rows::theme_apply(theme, obj, table);
}

// Must run after theme_alloc, which sets base.disp and initialises label_line. The style keeps a
// pointer to the animation, so `pause` refers to the theme's own field, which lives as long as the
// styles do; a local variable would dangle.
void front_scroll_init(my_theme_t* theme) {
    lv_anim_t& pause = theme->scroll_pause;
    lv_anim_init(&pause);
    lv_anim_set_delay(&pause, scroll_pause_ms);
    lv_anim_set_repeat_delay(&pause, scroll_pause_ms);
    S& s = theme->styles;
    lv_style_set_max_width(&s.label_line, lv_display_get_horizontal_resolution(theme->base.disp));
    lv_style_set_anim(&s.label_line, &pause);
    lv_style_set_anim_duration(&s.label_line, scroll_speed_px_per_s);
}

void front_styles_init(S& s) {
    lv_style_set_text_opa(&s.disabled, 127);
    lv_style_set_image_opa(&s.disabled, 127);

    // Opacity hides an object but leaves it its size, so the layout does not shift when focus
    // makes it visible.
    lv_style_set_bg_opa(&s.transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&s.transparent, LV_OPA_TRANSP);
    lv_style_set_image_opa(&s.transparent, LV_OPA_TRANSP);

    lv_style_set_pad_all(&s.menu_item, 0);

    // Undoes `transparent` for a focused icon: the menu-icon row adds this style with the focused
    // selector, which outranks the main one.
    lv_style_set_image_opa(&s.menu_icon, LV_OPA_COVER);

    lv_style_set_max_width(&s.menu_sublabel, 26);

    lv_style_set_pad_left(&s.menu_arrow, 1);

    lv_style_set_pad_row(&s.submenu, 1);

    lv_style_set_pad_left(&s.submenu_cursor, 2);
    lv_style_set_pad_right(&s.submenu_cursor, 1);

    lv_style_set_pad_column(&s.var_item_editor, 2);

    lv_style_set_pad_row(&s.timer_label, 1);
    lv_style_set_text_color(&s.timer_label, lv_color_white());

    lv_style_set_margin_right(&s.margin_right, 2);

    lv_style_set_pad_column(&s.app_title_card, 2);
    // Text fonts are inherited in LVGL, so labels inside the card use this one unless they have
    // their own.
    lv_style_set_text_font(&s.app_title_card, &lv_font_ark_regular_10);

    lv_style_set_pad_all(&s.slider_view, 1);

    lv_style_set_align(&s.slider_view_image, LV_ALIGN_LEFT_MID);
    lv_style_set_translate_x(&s.slider_view_image, 1);
    lv_style_set_translate_y(&s.slider_view_image, -1);

    lv_style_set_pad_column(&s.slider_view_text_container, 3);
    lv_style_set_align(&s.slider_view_text_container, LV_ALIGN_RIGHT_MID);
    lv_style_set_translate_x(&s.slider_view_text_container, -1);
    lv_style_set_text_font(&s.slider_view_text_container, &lv_font_ark_regular_10);
}

} // namespace

// theme_alloc comes first because the two init functions write into styles it has initialised. The
// scrollbar width of 0 leaves the shared white scrollbar invisible on this display.
lv_theme_t* lv_theme_front_alloc(lv_display_t* display) {
    my_theme_t* theme = lv_theme_rows::theme_alloc(display, &lv_font_tiny_6, &lv_font_tiny5_8,
                                                   &lv_font_ark_numerals_regular_10, front_apply, Common{0x666666, 0});
    front_styles_init(theme->styles);
    front_scroll_init(theme);
    return &theme->base;
}
