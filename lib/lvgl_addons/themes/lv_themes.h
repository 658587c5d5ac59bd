/* The two displays' themes: styles given to each new object by its exact class, and the
 * small, normal and large fonts of the display. */
#pragma once

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    lv_style_t screen;
    lv_style_t normal;
    lv_style_t focused;
    lv_style_t disabled;
    lv_style_t inverted;
    lv_style_t transparent;
    lv_style_t scrollbar;
    lv_style_t menu;
    lv_style_t menu_item;
    lv_style_t menu_icon;
    lv_style_t menu_sublabel;
    lv_style_t menu_arrow;
    lv_style_t submenu;
    lv_style_t submenu_item;
    lv_style_t submenu_cursor;
    lv_style_t var_item;
    lv_style_t var_item_editor;
    lv_style_t timer_card;
    lv_style_t timer_label;
    lv_style_t margin_right;
    lv_style_t app_title_card;
    lv_style_t app_title_card_label;
    lv_style_t slider_view;
    lv_style_t slider_view_bar;
    lv_style_t slider_view_image;
    lv_style_t slider_view_text_container;
    lv_style_t label_line;
} my_theme_styles_t;

typedef struct {
    lv_theme_t base;
    my_theme_styles_t styles;
    lv_anim_t scroll_pause; /* the pause before a scrolling text starts and between its rounds */
} my_theme_t;

/* One theme per display, never freed. */
lv_theme_t* lv_theme_back_alloc(lv_display_t* display);
lv_theme_t* lv_theme_front_alloc(lv_display_t* display);

#ifdef __cplusplus
}
#endif
