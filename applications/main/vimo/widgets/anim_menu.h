/* A two-item menu drawn by an animation: each item has an idle loop, and a transition leads from
 * it to the next item. Up and Down move between the items, Ok or Start picks one. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimMenu AnimMenu;

typedef void (*AnimMenuCallback)(uint32_t index, void* context);

typedef struct {
    uint32_t begin;
    uint32_t end;
} AnimMenuFrameRange;

AnimMenu* anim_menu_alloc(Widget* parent);
void anim_menu_set_callback(AnimMenu* menu, AnimMenuCallback callback, void* context);
/* Both counts non-zero; false when the file cannot be loaded. Plays item 0's idle loop. */
bool anim_menu_set_source(AnimMenu* menu, const char* path, uint32_t idle_frames, uint32_t transition_frames);
AnimMenuFrameRange anim_menu_calc_idle_range(const AnimMenu* menu, uint32_t index);
AnimMenuFrameRange anim_menu_calc_transition_range(const AnimMenu* menu, uint32_t index);

#ifdef __cplusplus
}
#endif
