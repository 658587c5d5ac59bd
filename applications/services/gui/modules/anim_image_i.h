/* The animated image's instance, for classes derived from it. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gui.h"
#include "image.h"
#include "storage.h"

struct AnimImageRange {
    uint32_t begin_idx;
    /* Inclusive: the range ends once this very frame has been shown, so begin 2 and end 4 play
       three frames. */
    uint32_t end_idx;
    bool loop;
};

struct AnimImageRead;

struct AnimImage {
    Widget base;
    lv_obj_t* canvas;
    lv_timer_t* timer;
    uint8_t* canvas_buf;
    File* file;
    uint32_t frame_rate;
    uint32_t frame_count;
    size_t frame_size;
    /* The frame to ask for next; it moves on only after a read has been shown. */
    uint32_t current_idx;
    AnimImageRange current_range;
    AnimImageRange waiting_range;
    bool has_waiting_range;
    bool is_loaded;
    Gui* gui;
    AnimImageRead* read;
};

extern const lv_obj_class_t anim_image_class;
