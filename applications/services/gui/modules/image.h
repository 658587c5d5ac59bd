/* Picture widgets: Image shows an image file from the card (LVGL binary or PNG), AnimImage a
 * .anim frame animation played from the card frame by frame. A file that cannot be shown gives
 * the built-in placeholder (a 9x9 magenta square with a cross). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Image Image;
typedef struct AnimImage AnimImage;

extern const lv_image_dsc_t image_placeholder;

Image* image_alloc(Widget* parent);
void image_free(Image* image);
Widget* image_get_base(Image* image);
/* False (the placeholder shows) when the file is missing or cannot be decoded. */
bool image_set_source(Image* image, const char* path);

AnimImage* anim_image_alloc(Widget* parent);
void anim_image_free(AnimImage* anim);
Widget* anim_image_get_base(AnimImage* anim);
/* Loads a .anim file and plays all its frames looping; false (the placeholder shows, and range,
 * start, stop and rewind do nothing) when it cannot. An fps of 0 shows the first frame still. */
bool anim_image_set_source(AnimImage* anim, const char* path);
/* Ends are limited to the last frame; with wait_end the range follows once the current one has
 * played to its end, else it starts at once. */
void anim_image_set_range(AnimImage* anim, uint32_t begin, uint32_t end, bool loop, bool wait_end);
void anim_image_set_loop(AnimImage* anim, bool loop);
void anim_image_start(AnimImage* anim);
void anim_image_stop(AnimImage* anim);
void anim_image_rewind(AnimImage* anim);

#ifdef __cplusplus
}
#endif
