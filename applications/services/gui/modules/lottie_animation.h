/* A widget that shows a Lottie animation rendered by the Lottie service: each finished frame is
 * copied into the widget's own buffer under the gui lock. */
#pragma once

#include <stdbool.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LottieAnimation LottieAnimation;

LottieAnimation* lottie_animation_alloc(Widget* parent);
void lottie_animation_free(LottieAnimation* widget);
Widget* lottie_animation_get_base(LottieAnimation* widget);
/* Loads the file, sizes the widget to its frames and starts playing; false if a step fails. */
bool lottie_animation_set_source(LottieAnimation* widget, const char* file_path);
bool lottie_animation_override_slot(LottieAnimation* widget, const char* slot_str);

#ifdef __cplusplus
}
#endif
