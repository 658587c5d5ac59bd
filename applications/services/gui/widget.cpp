#include "widget.h"

#include <cmath>

#include "tavo_crash.h"

const lv_obj_class_t widget_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Widget),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

namespace {

constexpr int32_t widget_scroll_step = 10;

lv_obj_t* obj_of(Widget* widget) {
    tavo_check(widget);
    return &widget->base;
}

bool widget_scroll_feed(Widget* widget, const InputEvent* event) {
    lv_obj_t* obj = &widget->base;
    if(lv_obj_get_scrollbar_mode(obj) == LV_SCROLLBAR_MODE_OFF || event->type != InputTypeShort) return false;
    if(event->key == InputKeyUp) {
        lv_obj_scroll_by_bounded(obj, -widget_scroll_step, -widget_scroll_step, LV_ANIM_OFF);
    } else if(event->key == InputKeyDown) {
        lv_obj_scroll_by_bounded(obj, widget_scroll_step, widget_scroll_step, LV_ANIM_OFF);
    }
    return false;
}

} // namespace

Widget* widget_alloc(Widget* parent) {
    tavo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&widget_class, &parent->base);
    lv_obj_class_init_obj(obj);
    Widget* widget = reinterpret_cast<Widget*>(obj);
    widget_set_scrollbar_mode(widget, WidgetScrollBarModeOff);
    return widget;
}

void widget_free(Widget* widget) {
    lv_obj_delete(obj_of(widget));
}

void widget_set_visible(Widget* widget, bool visible) {
    lv_obj_set_flag(obj_of(widget), LV_OBJ_FLAG_HIDDEN, !visible);
}

bool widget_is_visible(Widget* widget) {
    return !lv_obj_has_flag(obj_of(widget), LV_OBJ_FLAG_HIDDEN);
}

void widget_set_ignore_layout(Widget* widget, bool ignore) {
    lv_obj_set_flag(obj_of(widget), LV_OBJ_FLAG_IGNORE_LAYOUT, ignore);
}

void widget_set_width(Widget* widget, int32_t width) {
    lv_obj_set_width(obj_of(widget), width);
}

void widget_set_height(Widget* widget, int32_t height) {
    lv_obj_set_height(obj_of(widget), height);
}

int32_t widget_get_width(Widget* widget) {
    lv_obj_t* obj = obj_of(widget);
    lv_obj_update_layout(obj);
    return lv_obj_get_width(obj);
}

int32_t widget_get_height(Widget* widget) {
    lv_obj_t* obj = obj_of(widget);
    lv_obj_update_layout(obj);
    return lv_obj_get_height(obj);
}

void widget_set_pos(Widget* widget, int32_t x, int32_t y) {
    lv_obj_set_pos(obj_of(widget), x, y);
}

void widget_set_pos_y(Widget* widget, int32_t y) {
    lv_obj_set_y(obj_of(widget), y);
}

void widget_set_align(Widget* widget, Align align) {
    lv_obj_t* obj = obj_of(widget);
    tavo_check(align <= AlignCenter);
    lv_obj_set_align(obj, static_cast<lv_align_t>(align));
}

void widget_set_background_color(Widget* widget, Color color, float opacity) {
    lv_obj_t* obj = obj_of(widget);
    // Outside values would wrap in the 8-bit conversion.
    const float clamped = std::isnan(opacity) ? 0.0f : std::fmin(std::fmax(opacity, 0.0f), 1.0f);
    lv_obj_set_style_bg_color(obj, lv_color_make(color.r, color.g, color.b), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(obj, static_cast<lv_opa_t>(clamped * 255.0f), LV_PART_MAIN);
}

void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    lv_obj_t* obj = obj_of(widget);
    lv_obj_set_style_pad_left(obj, left, LV_PART_MAIN);
    lv_obj_set_style_pad_right(obj, right, LV_PART_MAIN);
    lv_obj_set_style_pad_top(obj, top, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(obj, bottom, LV_PART_MAIN);
}

void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode) {
    lv_obj_t* obj = obj_of(widget);
    tavo_check(mode < WidgetScrollBarModeCount);
    lv_obj_set_scrollbar_mode(obj, static_cast<lv_scrollbar_mode_t>(mode));
    widget->input_feed_callback = mode == WidgetScrollBarModeOff ? nullptr : widget_scroll_feed;
}

void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback) {
    widget->input_feed_callback = callback;
}

bool widget_input(Widget* widget, const InputEvent* event) {
    lv_obj_t* obj = obj_of(widget);
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return false;
    if(widget->input_feed_callback && widget->input_feed_callback(widget, event)) return true;
    bool consumed = false;
    const uint32_t count = lv_obj_get_child_count(obj);
    for(uint32_t i = 0; i < count; i++) {
        lv_obj_t* child = lv_obj_get_child(obj, static_cast<int32_t>(i));
        if(!lv_obj_has_class(child, &widget_class)) continue;
        consumed |= widget_input(reinterpret_cast<Widget*>(child), event);
    }
    return consumed;
}
