/*
 * Shows a fraction as the horizontal position of an animated bar inside a 70 by 1 widget whose
 * background is the trough. A value is clamped, rounded to whole pixels and turned into the shift
 * to the left that separates it from a full bar. The preset supplies the animation and the trough
 * colour and leaves the bar stopped until a value is set.
 */
#include "progress_bar.h"

#include <cmath>

#include "image.h"
#include "module_class.h"

struct ProgressBar {
    Widget base;
    AnimImage* bar;
    int32_t prev_offset;
};

namespace {

constexpr uint32_t bar_last_frame = 59;

void progress_bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    ProgressBar* bar = reinterpret_cast<ProgressBar*>(obj);
    widget_set_background_color(&bar->base, Color{0, 0, 0}, 1.0f);
    bar->bar = anim_image_alloc(&bar->base);
    lv_obj_align(module_obj(bar->bar), LV_ALIGN_OUT_LEFT_MID, 1, 0);
    // The offset that x = 1 stands for: the first value always moves the bar, even a full one.
    bar->prev_offset = -1;
}

const lv_obj_class_t progress_bar_class =
    module_class("widget-progress-bar", sizeof(ProgressBar), 70, 1, progress_bar_constructor);

// An empty interval gives 0/0: NaN is taken as nothing gone.
float clamped(float fraction) {
    return std::isnan(fraction) ? 0.0f : std::fmin(std::fmax(fraction, 0.0f), 1.0f);
}

}  // namespace

ProgressBar* progress_bar_alloc(Widget* parent) {
    return module_create<ProgressBar>(&progress_bar_class, parent);
}

void progress_bar_free(ProgressBar* bar) {
    lv_obj_delete(module_obj(bar));
}

Widget* progress_bar_get_base(ProgressBar* bar) {
    tavo_check(bar);
    return &bar->base;
}

void progress_bar_set_preset(ProgressBar* bar, const ProgressBarPreset* preset) {
    tavo_check(bar && preset && preset->file_path);
    anim_image_set_source(bar->bar, preset->file_path);
    anim_image_stop(bar->bar);
    widget_set_background_color(&bar->base, preset->trough_color, 1.0f);
}

void progress_bar_set_value(ProgressBar* bar, float fraction) {
    tavo_check(bar);
    const int32_t width = widget_get_width(&bar->base);
    // At width 70 a fraction of 0.25 is 17.5 pixels, rounded to 18, so the offset is 52 and x
    // becomes -52; a fraction of 1 gives x = 0.
    const int32_t offset = width - int32_t(std::lround(clamped(fraction) * float(width)));
    if(offset != bar->prev_offset) {
        bar->prev_offset = offset;
        lv_obj_set_x(module_obj(bar->bar), -offset);
    }
    // Outside the test above, so an unchanged position still replays the frames.
    anim_image_set_range(bar->bar, 0, bar_last_frame, false, false);
}
