/* One pixel row at the bottom of the front display: an animated bar sliding in from the left
 * over a trough, by the fraction of the interval gone. */
#pragma once

#include "toolbox/color.h"
#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ProgressBar ProgressBar;

typedef struct {
    const char* file_path; /* the bar's .anim file */
    Color trough_color;
} ProgressBarPreset;

ProgressBar* progress_bar_alloc(Widget* parent);
void progress_bar_free(ProgressBar* bar);
Widget* progress_bar_get_base(ProgressBar* bar);
void progress_bar_set_preset(ProgressBar* bar, const ProgressBarPreset* preset);
/* fraction 0..1, clamped; NaN is 0. Each call plays the bar's frames 0..59 once. */
void progress_bar_set_value(ProgressBar* bar, float fraction);

#ifdef __cplusplus
}
#endif
