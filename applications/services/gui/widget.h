/* The base of every on-screen module: an LVGL object of the class "widget" (or one derived from
 * it) with an input feed. Everything here runs under gui_lock, except widget_input and the
 * feeds, which the gui thread calls while it holds the lock. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "input.h"
#include "lvgl.h"
#include "toolbox/color.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Widget Widget;

/* True means consumed: the widget's children are then not offered the event. */
typedef bool (*WidgetInputFeedCallback)(Widget* widget, const InputEvent* event);

struct Widget {
    lv_obj_t base; /* first: a Widget* is an LVGL object pointer */
    WidgetInputFeedCallback input_feed_callback;
};

extern const lv_obj_class_t widget_class;

typedef enum {
    AlignDefault = 0,
    AlignTopLeft = 1,
    AlignTopMid = 2,
    AlignTopRight = 3,
    AlignBottomLeft = 4,
    AlignBottomMid = 5,
    AlignBottomRight = 6,
    AlignLeftMid = 7,
    AlignRightMid = 8,
    AlignCenter = 9,
    AlignMax = 10,
} Align;

typedef enum {
    WidgetScrollBarModeOff = 0,
    WidgetScrollBarModeOn = 1,
    WidgetScrollBarModeActive = 2,
    WidgetScrollBarModeAuto = 3,
    WidgetScrollBarModeCount = 4,
} WidgetScrollBarMode;

Widget* widget_alloc(Widget* parent);
void widget_free(Widget* widget);
void widget_set_visible(Widget* widget, bool visible);
bool widget_is_visible(Widget* widget);
void widget_set_ignore_layout(Widget* widget, bool ignore);
void widget_set_width(Widget* widget, int32_t width);
void widget_set_height(Widget* widget, int32_t height);
int32_t widget_get_width(Widget* widget);
int32_t widget_get_height(Widget* widget);
void widget_set_pos(Widget* widget, int32_t x, int32_t y);
void widget_set_pos_y(Widget* widget, int32_t y);
void widget_set_align(Widget* widget, Align align);
/* opacity 0.0 .. 1.0 (clamped; NaN is 0). */
void widget_set_background_color(Widget* widget, Color color, float opacity);
void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);
/* Any mode but Off installs the scrolling feed (Short Up / Down scroll by 10 pixels); Off
 * removes the feed. */
void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode);
void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback);
/* Offers the event to the widget and its widget subtree; true when something consumed it. Feeds
 * and the callbacks they call may delete any widget below `widget`. */
bool widget_input(Widget* widget, const InputEvent* event);
/* The same for every widget child of `root` (a layer root), in child order. */
bool widget_input_children(lv_obj_t* root, const InputEvent* event);

#ifdef __cplusplus
}
#endif
