// The back panel's theme: grey text on black, focused rows drawn inverted.
#include <initializer_list>

#include "lv_theme_rows.h"
#include "lvgl_fonts.h"

using namespace lv_theme_rows;
using S = my_theme_styles_t;

namespace {

// Each row ties a name to pairs of a style and the selector it applies to; the last number is the
// count of pairs and must be changed with them. Styles are pointers to members of `S`, so the
// table can be constant and does not depend on a particular theme instance.
const Row rows[] = {
    {"widget", false, {{&S::normal, main}}, 1},
    {"widget-label", false, {{&S::focused, main}, {&S::scrollbar, scrollbar}}, 2},
    {"widget-menu", false, {{&S::menu, main}, {&S::scrollbar, scrollbar}}, 2},
    {"menu-item", false, {{&S::normal, main}, {&S::inverted, focused}, {&S::menu_item, main}}, 3},
    {"menu-icon", false, {{&S::menu_icon, main}, {&S::inverted, focused}}, 2},
    {"menu-sublabel", false, {{&S::transparent, main}, {&S::inverted, focused}}, 2},
    {"menu-arrow", false, {{&S::menu_arrow, main}, {&S::transparent, main}, {&S::inverted, focused}}, 3},
    {"widget-submenu", false, {{&S::menu, main}, {&S::scrollbar, scrollbar}}, 2},
    {"submenu-item", false, {{&S::normal, main}, {&S::inverted, focused}, {&S::submenu_item, main}}, 3},
    {"submenu-cursor", false, {{&S::submenu_cursor, main}}, 1},
    {"widget-var-item-list", false, {{&S::menu, main}, {&S::scrollbar, scrollbar}}, 2},
    {"var-item", false, {{&S::normal, main}, {&S::inverted, focused}, {&S::var_item, main}}, 3},
    {"var-item-editor", false, {{&S::var_item, main}, {&S::var_item_editor, main}, {&S::inverted, edited}}, 3},
    {"var-item-cursor", false, {{&S::submenu_cursor, main}}, 1},
    {"var-item-arrow", false, {{&S::normal, disabled}, {&S::menu_arrow, main}, {&S::menu_arrow, disabled}}, 3},
    {"widget-timer-card", false, {{&S::timer_card, main}}, 1},
    {"widget-app-title-card", false, {{&S::app_title_card, main}}, 1},
    {"app-title-card-label", false, {{&S::app_title_card_label, main}}, 1},
    {"widget-slider-view", false, {{&S::slider_view, main}}, 1},
    {"slider-view-bar", false, {{&S::slider_view_bar, main}}, 1},
    {"slider-view-text-container", false, {{&S::slider_view_text_container, main}}, 1},
    {"slider-view-arrow-label", false, {{&S::disabled, disabled}}, 1},
};

// The row count follows the array, so adding a row needs no second edit.
const Table table = {rows, sizeof(rows) / sizeof(rows[0])};

// The right-hand column belongs to the status bar.
constexpr int32_t status_bar_width = 12;

// A text wider than the panel wraps before the status bar instead of running under it.
void back_apply(lv_theme_t* theme, lv_obj_t* obj) {
    // Matches plain labels only, as the class is compared directly and derived classes differ. The
    // width limit is added to these labels whatever row the table finds for them.
    if(lv_obj_get_class(obj) == &lv_label_class)
        lv_obj_add_style(obj, &reinterpret_cast<my_theme_t*>(theme)->styles.label_line, main);
    lv_theme_rows::theme_apply(theme, obj, table);
}

// Sets what is particular to this panel. `normal`, `focused` and `scrollbar`, which the rows also
// use, get nothing here and stay as `theme_alloc` delivers them. It reads the fonts in `th`, so it
// has to run after that call.
void back_styles_init(S& s, const lv_theme_t& th) {
    lv_style_set_text_opa(&s.disabled, LV_OPA_COVER);
    lv_style_set_text_color(&s.disabled, lv_color_hex(0x444444));

    lv_style_set_bg_opa(&s.inverted, LV_OPA_COVER);
    // Needed for rows that pair this style with `transparent`: a sublabel or menu arrow has
    // invisible text until focus brings full opacity back.
    lv_style_set_text_opa(&s.inverted, LV_OPA_COVER);
    lv_style_set_bg_color(&s.inverted, lv_color_white());
    lv_style_set_text_color(&s.inverted, lv_color_black());
    // Sets the tint colour but not its strength. Menu icons take the strength from `menu_icon`, so
    // on focus they turn from grey to black.
    lv_style_set_image_recolor(&s.inverted, lv_color_black());

    lv_style_set_bg_opa(&s.transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&s.transparent, LV_OPA_TRANSP);

    lv_style_set_pad_left(&s.menu, 2);
    lv_style_set_pad_top(&s.menu, 2);
    lv_style_set_pad_right(&s.menu, 8);
    lv_style_set_pad_row(&s.menu, 2);

    lv_style_set_pad_hor(&s.menu_item, 4);
    lv_style_set_pad_top(&s.menu_item, 4);
    lv_style_set_pad_bottom(&s.menu_item, 3);
    lv_style_set_radius(&s.menu_item, 4);

    lv_style_set_margin_right(&s.menu_icon, 6);
    lv_style_set_image_recolor(&s.menu_icon, lv_color_hex(0xAAAAAA));
    lv_style_set_image_recolor_opa(&s.menu_icon, LV_OPA_COVER);

    lv_style_set_pad_top(&s.menu_arrow, 2);
    lv_style_set_pad_left(&s.menu_arrow, 2);
    lv_style_set_text_font(&s.menu_arrow, th.font_small);

    // Submenu and variable rows share one geometry. The editor and cursor margins below are the
    // negatives of these paddings, so change them together.
    for(lv_style_t* st : {&s.submenu_item, &s.var_item}) {
        lv_style_set_pad_hor(st, 4);
        lv_style_set_pad_top(st, 4);
        lv_style_set_pad_bottom(st, 3);
        lv_style_set_pad_column(st, 3);
        lv_style_set_radius(st, 4);
    }

    // Zero width and a margin of -3 cancel the 3-pixel column gap of the item styles, so the
    // cursor takes no room in the row and the text does not move.
    lv_style_set_width(&s.submenu_cursor, 0);
    lv_style_set_margin_right(&s.submenu_cursor, -3);

    lv_style_set_pad_column(&s.var_item_editor, 4);
    // These margins undo the item's padding of 4 at the sides and top and 3 at the bottom, so the
    // inverted background of an edited value reaches the item's edges. The editor's row also
    // applies `var_item`, whose own padding puts the text back in place: 4 - 4 + 4 = 4.
    lv_style_set_margin_left(&s.var_item_editor, -4);
    lv_style_set_margin_right(&s.var_item_editor, -4);
    lv_style_set_margin_top(&s.var_item_editor, -4);
    lv_style_set_margin_bottom(&s.var_item_editor, -3);

    lv_style_set_bg_color(&s.timer_card, lv_color_white());
    lv_style_set_bg_opa(&s.timer_card, LV_OPA_COVER);
    lv_style_set_pad_row(&s.timer_card, 8);
    lv_style_set_pad_ver(&s.timer_card, 4);
    lv_style_set_translate_y(&s.timer_card, 2);
    lv_style_set_radius(&s.timer_card, 4);

    lv_style_set_pad_column(&s.app_title_card, 6);
    lv_style_set_text_font(&s.app_title_card, &lv_font_ark_regular_20);

    lv_style_set_translate_y(&s.app_title_card_label, 2);

    lv_style_set_margin_right(&s.slider_view, 4);
    lv_style_set_pad_row(&s.slider_view, 6);
    lv_style_set_layout(&s.slider_view, LV_LAYOUT_FLEX);
    // Reversed column: the first child sits at the bottom and later ones stack upwards.
    lv_style_set_flex_flow(&s.slider_view, LV_FLEX_FLOW_COLUMN_REVERSE);
    lv_style_set_flex_main_place(&s.slider_view, LV_FLEX_ALIGN_START);
    lv_style_set_flex_cross_place(&s.slider_view, LV_FLEX_ALIGN_CENTER);

    lv_style_set_margin_left(&s.slider_view_bar, 4);
    lv_style_set_margin_right(&s.slider_view_bar, 4);
    // Pulls the neighbour above closer: the row gap of 6 less 2 leaves 4 pixels.
    lv_style_set_margin_top(&s.slider_view_bar, -2);
    lv_style_set_radius(&s.slider_view_bar, 4);
    lv_style_set_height(&s.slider_view_bar, 12);
    lv_style_set_bg_color(&s.slider_view_bar, lv_color_hex(0x444444));
    lv_style_set_bg_opa(&s.slider_view_bar, LV_OPA_COVER);

    lv_style_set_pad_column(&s.slider_view_text_container, 3);
    lv_style_set_text_font(&s.slider_view_text_container, th.font_normal);
}

} // namespace

lv_theme_t* lv_theme_back_alloc(lv_display_t* display) {
    my_theme_t* theme = lv_theme_rows::theme_alloc(display, &lv_font_tiny5_8, &lv_font_cubic_12, &lv_font_cubic_12,
                                                   back_apply, Common{0xAAAAAA, 3});
    back_styles_init(theme->styles, theme->base);
    // Computed once from the resolution at this moment: 160 - 12 = 148 pixels on the 160-pixel
    // panel. A later change of resolution would not reach the style.
    lv_style_set_max_width(&theme->styles.label_line, lv_display_get_horizontal_resolution(display) - status_bar_width);
    // LVGL passes this pointer back to `back_apply`, which casts it to `my_theme_t`; that works
    // only while `base` is the first member.
    return &theme->base;
}
