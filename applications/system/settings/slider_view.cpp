/*
 * Implements a slider widget as an LVGL object: a bar with a number between two arrows and an
 * image chosen by value. LVGL's constructor and destructor build and release its parts, while key
 * presses arrive through the widget's input feed callback. Setters and keys alike change the
 * fields and then call one update function that redraws from them. The user callback is called for
 * key steps and not by setters. Nothing here takes the gui lock, so callers must hold it.
 */
#include "slider_view.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "memmgr.h"
#include "module_class.h"

namespace {

// The image is a child object of the slider and is deleted with it; the list merely points to it.
struct LevelImage {
    int32_t level;
    lv_obj_t* image;
};

using LevelImageList_t = std::vector<LevelImage, TavoAllocator<LevelImage>>;

} // namespace

struct SliderView {
    // Must stay the first member: the code casts between the LVGL object, the Widget and the
    // SliderView at one address.
    Widget base;
    lv_obj_t* bar;
    lv_obj_t* left_arrow_label;
    lv_obj_t* value_label;
    lv_obj_t* right_arrow_label;
    // The one level image now visible, or null when none matches the value.
    lv_obj_t* active_image;
    LevelImageList_t level_images;
    // An owned heap copy, or null for no suffix.
    char* suffix;
    // The setters and the key handler keep min_value <= value <= max_value and step above zero.
    int32_t min_value;
    int32_t max_value;
    int32_t step;
    int32_t value;
    SliderViewCallback callback;
    void* context;
};

namespace {

// Makes a subclass that adds no data and no callbacks. With the base's instance size its objects
// have the base's layout, so the ordinary bar, label and image functions work on them.
constexpr lv_obj_class_t part_class(const lv_obj_class_t* base, const char* name, int32_t width, int32_t height) {
    return lv_obj_class_t{
        .base_class = base,
        .constructor_cb = nullptr,
        .destructor_cb = nullptr,
        .event_cb = nullptr,
        .user_data = nullptr,
        .name = name,
        .width_def = width,
        .height_def = height,
        .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
        .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
        .instance_size = base->instance_size,
        .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    };
}

// Two steps, as in LVGL's own create functions: the first allocates the object and attaches it to
// the parent, the second runs the constructors.
lv_obj_t* part_create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

lv_obj_t* arrow_create(lv_obj_t* parent, const char* text) {
    lv_obj_t* arrow = part_create(&slider_view_arrow_label_lvgl_class, parent);
    lv_label_set_text(arrow, text);
    return arrow;
}

void set_state(lv_obj_t* obj, lv_state_t state, bool on) {
    if(on) {
        lv_obj_add_state(obj, state);
    } else {
        lv_obj_remove_state(obj, state);
    }
}

void set_hidden(lv_obj_t* obj, bool hidden) {
    if(hidden) {
        lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
    } else {
        lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
    }
}

void slider_view_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    SliderView* slider = reinterpret_cast<SliderView*>(obj);
    // LVGL hands over zeroed raw memory, so the vector has to be constructed in place. The
    // pointers, the value and the callback rely on that zeroing and are not set here.
    new(&slider->level_images) LevelImageList_t();
    slider->bar = part_create(&slider_view_bar_lvgl_class, obj);
    // The filled part must be opaque for its colour or gradient to be seen.
    lv_obj_set_style_bg_opa(slider->bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_t* row = part_create(&slider_view_text_container_lvgl_class, obj);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_text_color(row, lv_color_make(0xFF, 0xFF, 0xFF), LV_PART_MAIN);
    slider->left_arrow_label = arrow_create(row, "<");
    slider->value_label = lv_label_create(row);
    slider->right_arrow_label = arrow_create(row, ">");
    // Copied from the bar so that the fields and the bar agree before a range is set.
    slider->min_value = lv_bar_get_min_value(slider->bar);
    slider->max_value = lv_bar_get_max_value(slider->bar);
    slider->step = 1;
}

// LVGL deletes the child objects itself. What remains is the suffix copy and the vector, whose
// destructor is called by hand to match the placement new.
void slider_view_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    SliderView* slider = reinterpret_cast<SliderView*>(obj);
    free(slider->suffix);
    slider->level_images.~LevelImageList_t();
}

// Searches in the order of adding, not for the closest level, so images must be added from the
// highest level down. With 50 then 0, a value of 60 finds 50; with 0 then 50 it would find 0. A
// value below all the levels finds none.
const LevelImage* slider_view_level_image_for(const SliderView* slider) {
    for(const LevelImage& level_image : slider->level_images) {
        if(level_image.level <= slider->value) return &level_image;
    }
    return nullptr;
}

void slider_view_update(SliderView* slider) {
    lv_bar_set_value(slider->bar, slider->value, LV_ANIM_OFF);
    char text[48];
    // A 32-bit number takes up to 11 characters, which leaves 36 for the suffix; snprintf cuts off
    // a longer one.
    snprintf(text, sizeof(text), "%ld%s", static_cast<long>(slider->value), slider->suffix ? slider->suffix : "");
    lv_label_set_text(slider->value_label, text);
    // An arrow is disabled when no step is left on its side; with equal bounds both are.
    set_state(slider->left_arrow_label, LV_STATE_DISABLED, slider->value <= slider->min_value);
    set_state(slider->right_arrow_label, LV_STATE_DISABLED, slider->value >= slider->max_value);
    const LevelImage* level_image = slider_view_level_image_for(slider);
    lv_obj_t* image = level_image ? level_image->image : nullptr;
    // With the same image as before, the flags are left alone.
    if(image == slider->active_image) return;
    if(slider->active_image) set_hidden(slider->active_image, true);
    if(image) set_hidden(image, false);
    slider->active_image = image;
}

// 64-bit sums: a step near INT32_MAX must not wrap past the bound.
int32_t slider_view_clamped(const SliderView* slider, int64_t value) {
    if(value < slider->min_value) return slider->min_value;
    if(value > slider->max_value) return slider->max_value;
    return static_cast<int32_t>(value);
}

bool slider_view_input_callback(Widget* widget, const InputEvent* event) {
    SliderView* slider = reinterpret_cast<SliderView*>(widget);
    if(event->type != InputTypeShort) return false;
    if(event->key == InputKeyUp) {
        // At the bound the press is reported as unhandled and the callback is not called.
        if(slider->value >= slider->max_value) return false;
        // The last step may be shorter: with a maximum of 100 and a step of 5, 98 becomes 100.
        slider->value = slider_view_clamped(slider, int64_t{slider->value} + slider->step);
    } else if(event->key == InputKeyDown) {
        if(slider->value <= slider->min_value) return false;
        slider->value = slider_view_clamped(slider, int64_t{slider->value} - slider->step);
    } else {
        return false;
    }
    slider_view_update(slider);
    // Called after the redraw, so the widget already shows the value being reported.
    if(slider->callback) slider->callback(slider->value, slider->context);
    return true;
}

} // namespace

// The instance size covers the whole SliderView, so LVGL's allocation has room for the fields
// after the base.
const lv_obj_class_t slider_view_lvgl_class = module_class("widget-slider-view", sizeof(SliderView), LV_PCT(100),
                                                           LV_PCT(100), slider_view_constructor, slider_view_destructor);
const lv_obj_class_t slider_view_bar_lvgl_class = part_class(&lv_bar_class, "slider-view-bar", LV_PCT(100), LV_PCT(100));
const lv_obj_class_t slider_view_text_container_lvgl_class =
    part_class(&lv_obj_class, "slider-view-text-container", LV_SIZE_CONTENT, LV_SIZE_CONTENT);
const lv_obj_class_t slider_view_arrow_label_lvgl_class =
    part_class(&lv_label_class, "slider-view-arrow-label", LV_SIZE_CONTENT, LV_SIZE_CONTENT);
const lv_obj_class_t slider_view_image_lvgl_class =
    part_class(&lv_image_class, "slider-view-image", LV_SIZE_CONTENT, LV_SIZE_CONTENT);

SliderView* slider_view_alloc(Widget* parent) {
    SliderView* slider = module_create<SliderView>(&slider_view_lvgl_class, parent);
    widget_set_input_feed_callback(&slider->base, slider_view_input_callback);
    return slider;
}

// Deleting the object runs the destructor above and removes the child objects, so the pointer must
// not be used afterwards.
void slider_view_free(SliderView* slider) {
    lv_obj_delete(module_obj(slider));
}

Widget* slider_view_get_base(SliderView* slider) {
    tavo_check(slider);
    return &slider->base;
}

void slider_view_set_range(SliderView* slider, int32_t min, int32_t max) {
    tavo_check(slider && min <= max);
    lv_bar_set_range(slider->bar, min, max);
    slider->min_value = min;
    slider->max_value = max;
    // A value outside the new range is pulled in: 80 becomes 50 when the range is set to 0..50.
    slider->value = slider_view_clamped(slider, slider->value);
    slider_view_update(slider);
}

void slider_view_set_step(SliderView* slider, int32_t step) {
    // A zero step would leave the keys without effect, and a negative one would reverse them.
    tavo_check(slider && step > 0);
    slider->step = step;
    slider_view_update(slider);
}

void slider_view_set_value(SliderView* slider, int32_t value) {
    tavo_check(slider);
    // A value out of range is clamped and not refused.
    slider->value = slider_view_clamped(slider, value);
    slider_view_update(slider);
}

void slider_view_set_suffix(SliderView* slider, const char* suffix) {
    tavo_check(slider);
    free(slider->suffix);
    // The copy frees the caller from keeping its string alive. Null removes the suffix, and a
    // failed copy also shows the number without one.
    slider->suffix = suffix ? strdup(suffix) : nullptr;
    slider_view_update(slider);
}

// Colours the filled part of the bar from start on the left to end on the right; the unfilled part
// is not touched.
void slider_view_set_bar_gradient(SliderView* slider, Color start, Color end) {
    tavo_check(slider);
    lv_obj_set_style_bg_color(slider->bar, lv_color_make(start.r, start.g, start.b), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_color(slider->bar, lv_color_make(end.r, end.g, end.b), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_dir(slider->bar, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
    slider_view_update(slider);
}

void slider_view_add_level_image(SliderView* slider, int32_t level, const char* path) {
    tavo_check(slider && path);
    lv_obj_t* image = part_create(&slider_view_image_lvgl_class, module_obj(slider));
    // Hidden at first, because the update at the end decides which image is shown. Of two images
    // with the same level, the one added first is used.
    set_hidden(image, true);
    lv_image_set_src(image, path);
    slider->level_images.push_back(LevelImage{level, image});
    slider_view_update(slider);
}

// A null callback turns reporting off. The context is kept as a bare pointer, so it must outlive
// the slider or be replaced first.
void slider_view_set_callback(SliderView* slider, SliderViewCallback callback, void* context) {
    tavo_check(slider);
    slider->callback = callback;
    slider->context = context;
    slider_view_update(slider);
}
