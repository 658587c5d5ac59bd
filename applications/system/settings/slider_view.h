/* A horizontal value slider: a bar, "<" value ">" with the disabled arrow at a bound, and the
 * image of the highest level the value reaches. Short Up and Down step the value; everything else
 * passes on. Like every widget it is used under gui_lock, its feed on the gui thread. */
#pragma once

#include <stdint.h>

#include "toolbox/color.h"
#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SliderView SliderView;

/* Called on the gui thread after a step, with the new value. */
typedef void (*SliderViewCallback)(int32_t value, void* context);

extern const lv_obj_class_t slider_view_lvgl_class;
extern const lv_obj_class_t slider_view_bar_lvgl_class;
extern const lv_obj_class_t slider_view_text_container_lvgl_class;
extern const lv_obj_class_t slider_view_arrow_label_lvgl_class;
extern const lv_obj_class_t slider_view_image_lvgl_class;

/* Range 0..100, step 1, value 0; no callback, suffix or level images. */
SliderView* slider_view_alloc(Widget* parent);
void slider_view_free(SliderView* slider);
Widget* slider_view_get_base(SliderView* slider);
/* min above max is fatal; the value is clamped into the new range. */
void slider_view_set_range(SliderView* slider, int32_t min, int32_t max);
/* A step of 0 or less is fatal. */
void slider_view_set_step(SliderView* slider, int32_t step);
/* Clamped into the range. */
void slider_view_set_value(SliderView* slider, int32_t value);
/* Copied; NULL for none. */
void slider_view_set_suffix(SliderView* slider, const char* suffix);
/* The bar's filled part, from `start` on the left to `end` on the right. */
void slider_view_set_bar_gradient(SliderView* slider, Color start, Color end);
/* Shown while the value is at least `level` and no image added before it qualifies. */
void slider_view_add_level_image(SliderView* slider, int32_t level, const char* path);
void slider_view_set_callback(SliderView* slider, SliderViewCallback callback, void* context);

#ifdef __cplusplus
}
#endif
