/*
 * Creates the base widget, wraps LVGL's object calls for position, size and style, and carries
 * input events down the widget tree. An event enters at widget_input or widget_input_children and
 * goes parent first: a widget's feed sees it before its children, and a feed that consumes it
 * keeps it from them. Feeds may delete widgets in mid-walk, so the walk keeps a chain of its steps
 * and checks it again after callbacks before touching an object.
 */
#include "widget.h"

#include <cmath>

#include "tavo_crash.h"

// instance_size makes LVGL allocate room for the feed pointer behind the object. Without a
// constructor the feed starts out null, from LVGL's zero-filled instance.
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

// The same step goes to both axes, and the bounded call stops at the edge of the content, so a
// widget that overflows in one direction moves only in that one.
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
    // LVGL's own default mode is auto, so Off has to be set explicitly.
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
    // LVGL applies size changes lazily; without this the result could be the size from before the
    // last change.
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
    // The cast relies on Align having the same numbers as lv_align_t, from 0 for default to 9 for
    // center.
    lv_obj_set_align(obj, static_cast<lv_align_t>(align));
}

void widget_set_background_color(Widget* widget, Color color, float opacity) {
    lv_obj_t* obj = obj_of(widget);
    // Outside values would wrap in the 8-bit conversion.
    const float clamped = std::isnan(opacity) ? 0.0f : std::fmin(std::fmax(opacity, 0.0f), 1.0f);
    lv_obj_set_style_bg_color(obj, lv_color_make(color.r, color.g, color.b), LV_PART_MAIN);
    // The fraction is cut off: 1.0 gives 255 and 0.5 gives 127.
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
    // Overwrites whatever feed was installed, so a custom feed has to be set after the scrollbar
    // mode. The enum values match LVGL's, as the cast above needs.
    widget->input_feed_callback = mode == WidgetScrollBarModeOff ? nullptr : widget_scroll_feed;
}

// There is one slot: a custom feed replaces the scrolling one, and null leaves the event to the
// children.
void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback) {
    widget->input_feed_callback = callback;
}

namespace {

// One step of an input walk: its object and the step above it. The walk starts at an object that
// outlives it; a callback below may delete any other object of the walk, or its siblings.
struct WidgetWalk {
    lv_obj_t* obj;
    const WidgetWalk* up;
};

// Compares pointers only: `child` may be gone.
int32_t widget_child_index(const lv_obj_t* parent, const lv_obj_t* child) {
    const uint32_t count = lv_obj_get_child_count(parent);
    for(uint32_t i = 0; i < count; i++) {
        if(lv_obj_get_child(parent, static_cast<int32_t>(i)) == child) return static_cast<int32_t>(i);
    }
    return -1;
}

// Checks from the start downwards. A parent is confirmed before its child list is read, so a
// deleted object is only compared by address and never dereferenced.
bool widget_walk_intact(const WidgetWalk* walk) {
    return walk->up == nullptr ||
           (widget_walk_intact(walk->up) && widget_child_index(walk->up->obj, walk->obj) >= 0);
}

bool widget_offer(const WidgetWalk* walk, const InputEvent* event);

// The children present when the walk began, in order, skipping those deleted meanwhile; one
// added meanwhile may be offered, but never more offers than there were children.
bool widget_offer_children(const WidgetWalk* walk, const InputEvent* event) {
    lv_obj_t* parent = walk->obj;
    const uint32_t count = lv_obj_get_child_count(parent);
    bool consumed = false;
    uint32_t index = 0;
    for(uint32_t step = 0; step < count && index < lv_obj_get_child_count(parent); step++) {
        lv_obj_t* child = lv_obj_get_child(parent, static_cast<int32_t>(index));
        // Also accepts derived classes. Other objects, such as labels, are passed over along with
        // everything below them.
        if(lv_obj_has_class(child, &widget_class)) {
            const WidgetWalk below{child, walk};
            // A sibling that consumes the event does not stop the loop; the later ones are offered
            // it as well.
            consumed |= widget_offer(&below, event);
            // If the parent itself has gone, its child list must not be read again.
            if(!widget_walk_intact(walk)) break;
        }
        // Where the next sibling is now: after the child if it is still there, else in its place.
        const int32_t at = widget_child_index(parent, child);
        // With children A, B, C: if A deletes itself, index stays 0, where B now is. If B deletes
        // A, B moves to 0 and index becomes 1, which is C.
        if(at >= 0) index = static_cast<uint32_t>(at) + 1;
    }
    return consumed;
}

bool widget_offer(const WidgetWalk* walk, const InputEvent* event) {
    lv_obj_t* obj = walk->obj;
    Widget* widget = reinterpret_cast<Widget*>(obj);
    // A hidden widget hides its whole subtree from input.
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return false;
    if(widget->input_feed_callback && widget->input_feed_callback(widget, event)) return true;
    // The feed may have deleted its own widget and still returned false, so the object is checked
    // before its children are read.
    if(!widget_walk_intact(walk)) return false;
    return widget_offer_children(walk, event);
}

}  // namespace

bool widget_input(Widget* widget, const InputEvent* event) {
    const WidgetWalk walk{obj_of(widget), nullptr};
    return widget_offer(&walk, event);
}

bool widget_input_children(lv_obj_t* root, const InputEvent* event) {
    tavo_check(root);
    // The root need not be a widget: only its children are visited, and its own hidden flag is not
    // looked at.
    const WidgetWalk walk{root, nullptr};
    return widget_offer_children(&walk, event);
}
