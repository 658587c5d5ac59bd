// Internals shared by the source files of the graphics layer.
#pragma once

#include "lvgl.h"

// Keeps the state of one display: its resolution, draw buffer, flush callback, screens, layers and
// invalidated areas. Displays form a singly linked list through `next`.
struct _lv_display_t {
    int32_t hor_res;
    int32_t ver_res;
    lv_color_format_t color_format;
    lv_draw_buf_t buf;
    bool has_buf;
    lv_display_render_mode_t render_mode;
    lv_display_flush_cb_t flush_cb;
    // Volatile makes the compiler read the flag from memory at each test, so a loop waiting on it
    // sees a change made elsewhere.
    volatile bool flushing;
    void* user_data;
    lv_theme_t* theme;
    lv_obj_t* act_scr;
    lv_obj_t* top_layer;
    lv_obj_t* sys_layer;
    lv_obj_t* bottom_layer;
    lv_obj_t** screens;
    uint32_t screen_cnt;
    // The array has a fixed capacity, so code adding an area must check for room before it writes.
    lv_area_t inv_areas[LV_INV_BUF_SIZE];
    uint32_t inv_p;
    bool rendering;
    bool layout_dirty;
    lv_timer_t* refr_timer;
    lv_event_list_t event_list;
    lv_display_t* next;
};

enum lv_draw_task_type_t { LV_DRAW_TASK_FILL, LV_DRAW_TASK_BORDER, LV_DRAW_TASK_IMAGE, LV_DRAW_TASK_LABEL };

// A decoded image: data points into the source or into `owned`.
struct lv_image_decoded_t {
    lv_image_header_t header;
    const uint8_t* data;
    uint32_t data_size;
    uint8_t* owned;
};

// One queued drawing operation. It carries its own clip and mask, so it can be run after the
// layer's clip has been changed or restored.
struct _lv_draw_task_t {
    lv_draw_task_t* next;
    lv_draw_task_type_t type;
    lv_area_t area;
    lv_area_t clip;
    lv_blend_mode_t blend_mode;
    bool mask_active;
    lv_area_t mask_area;
    int32_t mask_radius;
    // The descriptors share storage: `type` must be checked before one is read, and reading a
    // different member gives meaningless data.
    union {
        lv_draw_rect_dsc_t rect;
        lv_draw_image_dsc_t image;
        lv_draw_label_dsc_t label;
    } dsc;
    lv_image_decoded_t decoded;
};

// core
void lv_anim_core_init(void);
void lv_event_list_add(lv_event_list_t* list, lv_event_cb_t cb, lv_event_code_t filter, void* user_data, lv_event_dsc_t** out);
bool lv_event_list_remove(lv_event_list_t* list, lv_event_cb_t cb);
void lv_event_list_free(lv_event_list_t* list);
lv_result_t lv_event_list_send(lv_event_list_t* list, lv_event_t* e, bool preprocess);

// objects
void lv_obj_layout_display(lv_display_t* disp);
void lv_obj_draw_tree(lv_layer_t* layer, lv_obj_t* obj);
void lv_obj_mark_all_dirty(lv_obj_t* obj);
// The label uses this to turn its maximum width style into the limit at which its text wraps.
int32_t lv_obj_resolve_size(const lv_obj_t* obj, int32_t v, bool horizontal);
void lv_display_add_screen(lv_display_t* disp, lv_obj_t* scr);
void lv_display_remove_screen(lv_display_t* disp, lv_obj_t* scr);
void lv_obj_area_ext(const lv_obj_t* obj, lv_area_t* area);

// drawing
void lv_draw_sw_init(void);
void lv_draw_task_execute(lv_draw_task_t* t, lv_layer_t* layer);
// Pair a successful open with lv_image_decode_close, since the result may hold a buffer of its own
// in `owned`.
bool lv_image_decode_open(const void* src, lv_image_decoded_t* out);
void lv_image_decode_close(lv_image_decoded_t* dec);
// The 64-bit count lets a caller pass width times height times pixel size without wrapping at 4
// GiB, provided it multiplies in 64 bits.
bool lv_image_alloc_allowed(uint64_t bytes);
void lv_image_area_transformed(lv_area_t* res, const lv_area_t* coords, int32_t w, int32_t h, int32_t scale_x,
                               int32_t scale_y, const lv_point_t* pivot);

// text
uint32_t lv_text_utf8_next(const char* txt, uint32_t* i);
bool lv_text_is_cmd_start(const char* txt, uint32_t i, lv_text_flag_t flag);
uint32_t lv_text_get_next_line(const char* txt, const lv_font_t* font, int32_t letter_space, int32_t max_width,
                               lv_text_flag_t flag);

// widgets
void lv_label_refresh_self(lv_obj_t* obj, lv_point_t* size);
