// Displays, their layers and screens, invalidation and the refresh with one flush per refresh.
#include <cstring>

#include "lv_private.h"

namespace {
// Singly linked through next, with the newest display at the head.
lv_display_t* disp_head;
lv_display_t* disp_default;
// Set at the start of a refresh and left set when it ends; lv_display_delete clears it so it never
// points at the freed display.
lv_display_t* disp_refreshing;

lv_obj_t* layer_create(lv_display_t* d) {
    lv_obj_t* o = lv_obj_create(nullptr);
    // Without styles a layer paints no background of its own, so what lies beneath it stays
    // visible.
    lv_obj_remove_style_all(o);
    lv_obj_remove_flag(o, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
    (void)d;
    return o;
}
}  // namespace

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res) {
    auto* d = (lv_display_t*)lv_malloc_zeroed(sizeof(lv_display_t));
    LV_ASSERT_NULL(d);
    d->hor_res = hor_res;
    d->ver_res = ver_res;
    d->color_format = LV_COLOR_FORMAT_RGB888;
    d->render_mode = LV_DISPLAY_RENDER_MODE_PARTIAL;
    d->next = disp_head;
    disp_head = d;
    lv_display_t* prev_default = disp_default;
    // lv_obj_create(nullptr) is given no display, so the new one has to be the default while its
    // screen and layers are created.
    disp_default = d;
    d->refr_timer = lv_timer_create(lv_display_refr_timer, LV_DEF_REFR_PERIOD, d);
    d->bottom_layer = layer_create(d);
    d->act_scr = lv_obj_create(nullptr);
    d->top_layer = layer_create(d);
    d->sys_layer = layer_create(d);
    // The first display stays the default one.
    if(prev_default) disp_default = prev_default;
    // The whole screen stays marked until a buffer is set, so the first refresh that can draw
    // covers everything.
    lv_inv_area(d, nullptr);
    return d;
}

// The loop ends only because deleting a screen lowers screen_cnt, as lv_display_remove_screen
// does. Taking the last entry first leaves nothing to shift. The pixel buffer is not freed here
// and stays with the caller.
void lv_display_delete(lv_display_t* d) {
    while(d->screen_cnt) lv_obj_delete(d->screens[d->screen_cnt - 1]);
    lv_free(d->screens);
    lv_timer_delete(d->refr_timer);
    lv_event_list_free(&d->event_list);
    // Walking the address of each link lets the head and later entries be unlinked the same way.
    for(lv_display_t** p = &disp_head; *p; p = &(*p)->next) {
        if(*p == d) {
            *p = d->next;
            break;
        }
    }
    // The newest remaining display takes over, or null if none is left.
    if(disp_default == d) disp_default = disp_head;
    if(disp_refreshing == d) disp_refreshing = nullptr;
    lv_free(d);
}

void lv_display_add_screen(lv_display_t* d, lv_obj_t* scr) {
    auto** arr = (lv_obj_t**)lv_realloc(d->screens, sizeof(lv_obj_t*) * (d->screen_cnt + 1));
    LV_ASSERT_NULL(arr);
    arr[d->screen_cnt++] = scr;
    d->screens = arr;
}

void lv_display_remove_screen(lv_display_t* d, lv_obj_t* scr) {
    for(uint32_t i = 0; i < d->screen_cnt; i++) {
        if(d->screens[i] == scr) {
            // Closes the gap and keeps the order: removing index 1 of 4 moves 4 - 1 - 1 = 2
            // pointers.
            memmove(&d->screens[i], &d->screens[i + 1], sizeof(lv_obj_t*) * (d->screen_cnt - i - 1));
            d->screen_cnt--;
            break;
        }
    }
    // Clearing these makes the getters return null and lets render_areas skip the screen instead
    // of drawing a deleted object.
    if(d->act_scr == scr) d->act_scr = nullptr;
    if(d->top_layer == scr) d->top_layer = nullptr;
    if(d->sys_layer == scr) d->sys_layer = nullptr;
    if(d->bottom_layer == scr) d->bottom_layer = nullptr;
}

void lv_display_set_default(lv_display_t* d) { disp_default = d; }
lv_display_t* lv_display_get_default(void) { return disp_default; }
// Null starts the walk at the head, and a null result ends it.
lv_display_t* lv_display_get_next(lv_display_t* d) { return d ? d->next : disp_head; }
int32_t lv_display_get_horizontal_resolution(const lv_display_t* d) {
    if(d == nullptr) d = disp_default;
    return d ? d->hor_res : 0;
}
int32_t lv_display_get_vertical_resolution(const lv_display_t* d) {
    if(d == nullptr) d = disp_default;
    return d ? d->ver_res : 0;
}
void lv_display_set_flush_cb(lv_display_t* d, lv_display_flush_cb_t flush_cb) { d->flush_cb = flush_cb; }
void lv_display_set_color_format(lv_display_t* d, lv_color_format_t cf) {
    d->color_format = cf;
    // Only the description of the buffer changes. The pixel memory stays the same, so it must be
    // large enough for ver_res rows of the new stride.
    if(d->has_buf) {
        d->buf.header.cf = cf;
        d->buf.header.stride = lv_draw_buf_width_to_stride(d->hor_res, cf);
    }
    lv_inv_area(d, nullptr);
}
lv_color_format_t lv_display_get_color_format(lv_display_t* d) { return d->color_format; }

void lv_display_set_buffers(lv_display_t* d, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode) {
    // Only one whole-screen buffer drawn in place is supported.
    LV_ASSERT_MSG(buf2 == nullptr, "one buffer only");
    LV_ASSERT_MSG(render_mode != LV_DISPLAY_RENDER_MODE_PARTIAL, "whole-screen buffer only");
    LV_ASSERT(lv_draw_buf_init(&d->buf, d->hor_res, d->ver_res, d->color_format, 0, buf1, buf_size) == LV_RESULT_OK);
    // Until this is set, a refresh still runs layout but draws nothing and keeps its invalid
    // areas.
    d->has_buf = true;
    d->render_mode = render_mode;
    lv_inv_area(d, nullptr);
}

// Has to be called after every flush_cb, or the next refresh that draws waits forever on flushing.
void lv_display_flush_ready(lv_display_t* d) { d->flushing = false; }
bool lv_display_flush_is_last(lv_display_t*) { return true; }
lv_draw_buf_t* lv_display_get_buf_active(lv_display_t* d) { return d && d->has_buf ? &d->buf : nullptr; }
void lv_display_set_user_data(lv_display_t* d, void* user_data) { d->user_data = user_data; }
void* lv_display_get_user_data(lv_display_t* d) { return d->user_data; }
// The four expected screens are the active one and the three layers from lv_display_create. One
// more screen, or a child on any of them, leaves the existing objects untouched. The theme is kept
// by pointer.
void lv_display_set_theme(lv_display_t* d, lv_theme_t* th) {
    d->theme = th;
    // A display that still holds only its own empty screen and layers gives its screen the theme.
    if(d->act_scr == nullptr || d->screen_cnt != 4) return;
    for(uint32_t i = 0; i < d->screen_cnt; i++) {
        if(d->screens[i]->child_cnt) return;
    }
    lv_theme_apply(d->act_scr);
}
lv_theme_t* lv_display_get_theme(lv_display_t* d) { return d->theme; }
lv_obj_t* lv_display_get_screen_active(lv_display_t* d) {
    if(d == nullptr) d = disp_default;
    return d ? d->act_scr : nullptr;
}
lv_obj_t* lv_display_get_layer_top(lv_display_t* d) {
    if(d == nullptr) d = disp_default;
    return d ? d->top_layer : nullptr;
}
lv_obj_t* lv_display_get_layer_sys(lv_display_t* d) {
    if(d == nullptr) d = disp_default;
    return d ? d->sys_layer : nullptr;
}
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* d) {
    if(d == nullptr) d = disp_default;
    return d ? d->bottom_layer : nullptr;
}
lv_obj_t* lv_screen_active(void) { return lv_display_get_screen_active(nullptr); }
lv_obj_t* lv_layer_top(void) { return lv_display_get_layer_top(nullptr); }
lv_obj_t* lv_layer_sys(void) { return lv_display_get_layer_sys(nullptr); }
lv_obj_t* lv_layer_bottom(void) { return lv_display_get_layer_bottom(nullptr); }

void lv_display_add_event_cb(lv_display_t* d, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data) {
    lv_event_list_add(&d->event_list, event_cb, filter, user_data, nullptr);
}
bool lv_display_remove_event_cb(lv_display_t* d, lv_event_cb_t event_cb) {
    return lv_event_list_remove(&d->event_list, event_cb);
}
lv_result_t lv_display_send_event(lv_display_t* d, lv_event_code_t code, void* param) {
    lv_event_t e{};
    e.current_target = d;
    e.original_target = d;
    e.code = code;
    e.param = param;
    // Handlers run in two passes over the same event object. A first pass that does not return OK
    // skips the second, and its result is returned.
    lv_result_t res = lv_event_list_send(&d->event_list, &e, true);
    if(res != LV_RESULT_OK) return res;
    return lv_event_list_send(&d->event_list, &e, false);
}
lv_timer_t* lv_display_get_refr_timer(lv_display_t* d) { return d->refr_timer; }

void lv_refr_set_disp_refreshing(lv_display_t* d) { disp_refreshing = d; }
lv_display_t* lv_refr_get_disp_refreshing(void) { return disp_refreshing; }

void lv_inv_area(lv_display_t* d, const lv_area_t* area_p) {
    if(d == nullptr) d = disp_default;
    // While rendering, the list is being walked and is emptied afterwards, so new areas are
    // dropped.
    if(d == nullptr || d->rendering) return;
    // Coordinates are inclusive: at 320x240 this is 0,0 to 319,239, and an area spanning x 300 to
    // 350 is clipped to 300 to 319.
    lv_area_t scr{0, 0, d->hor_res - 1, d->ver_res - 1};
    if(area_p == nullptr) {
        d->inv_areas[0] = scr;
        d->inv_p = 1;
        return;
    }
    lv_area_t a;
    if(!lv_area_intersect(&a, area_p, &scr)) return;
    for(uint32_t i = 0; i < d->inv_p; i++) {
        if(lv_area_is_in(&a, &d->inv_areas[i], 0)) return;
    }
    // A full list collapses to the whole screen, which draws more but loses no area.
    if(d->inv_p >= LV_INV_BUF_SIZE) {
        d->inv_areas[0] = scr;
        d->inv_p = 1;
        return;
    }
    d->inv_areas[d->inv_p++] = a;
}

// Overlapping areas are merged so that no pixel is drawn twice in one refresh.
static void join_areas(lv_display_t* d) {
    bool joined = true;
    while(joined) {
        joined = false;
        for(uint32_t i = 0; i < d->inv_p && !joined; i++) {
            for(uint32_t j = i + 1; j < d->inv_p; j++) {
                lv_area_t tmp;
                // Areas that only touch stay separate: x 0 to 9 and x 10 to 19 share no pixel.
                if(!lv_area_intersect(&tmp, &d->inv_areas[i], &d->inv_areas[j])) continue;
                // The joined box can reach areas that neither part met, so the scan starts over.
                // (0,0)-(9,9) and (5,5)-(14,14) become (0,0)-(14,14), which now overlaps
                // (12,0)-(19,3). Each join removes one entry, so the loop ends.
                lv_area_join(&d->inv_areas[i], &d->inv_areas[i], &d->inv_areas[j]);
                d->inv_areas[j] = d->inv_areas[--d->inv_p];
                joined = true;
                break;
            }
        }
    }
}

static void render_areas(lv_display_t* d) {
    lv_layer_t layer{};
    layer.draw_buf = &d->buf;
    // The layer spans the whole display, so screen coordinates are also buffer coordinates and
    // only the clip changes per area.
    layer.buf_area = lv_area_t{0, 0, d->hor_res - 1, d->ver_res - 1};
    layer.color_format = d->color_format;
    // Bytes per pixel, for clearing rows: 10 pixels of RGB888 are 30 bytes.
    uint32_t px = lv_color_format_get_size(d->color_format);
    // Drawn from back to front, so later entries cover earlier ones.
    lv_obj_t* order[] = {d->bottom_layer, d->act_scr, d->top_layer, d->sys_layer};
    for(uint32_t i = 0; i < d->inv_p; i++) {
        const lv_area_t& a = d->inv_areas[i];
        // Nothing lies under the bottom layer: start from black.
        for(int32_t y = a.y1; y <= a.y2; y++)
            memset(lv_draw_buf_goto_xy(&d->buf, a.x1, y), 0, (size_t)lv_area_get_width(&a) * px);
        layer._clip_area = a;
        for(lv_obj_t* o : order) {
            if(o) lv_obj_draw_tree(&layer, o);
        }
    }
    // Drawing must be finished before returning, since the caller hands this buffer to flush_cb
    // next.
    lv_draw_layer_wait(&layer);
}

// Runs the timer callback directly instead of waiting for its period; null refreshes every
// display.
void lv_refr_now(lv_display_t* d) {
    if(d == nullptr) {
        for(lv_display_t* x = disp_head; x; x = x->next) lv_refr_now(x);
        return;
    }
    lv_display_refr_timer(d->refr_timer);
}

void lv_display_refr_timer(lv_timer_t* timer) {
    auto* d = (lv_display_t*)timer->user_data;
    lv_refr_set_disp_refreshing(d);
    lv_display_send_event(d, LV_EVENT_REFR_START, nullptr);
    // Layout comes before the inv_p check because moving objects can invalidate more areas.
    lv_obj_layout_display(d);
    if(d->inv_p > 0 && d->has_buf) {
        // A flush still in progress must end before the buffer is drawn again.
        while(d->flushing) lv_delay_ms(1);
        // One box around all areas is flushed, though they are rendered separately. (0,0)-(9,9)
        // and (100,100)-(109,109) flush as (0,0)-(109,109); the pixels between still hold earlier
        // drawing, as the buffer covers the whole screen.
        lv_area_t all = d->inv_areas[0];
        for(uint32_t i = 1; i < d->inv_p; i++) lv_area_join(&all, &all, &d->inv_areas[i]);
        d->rendering = true;
        lv_display_send_event(d, LV_EVENT_RENDER_START, nullptr);
        join_areas(d);
        render_areas(d);
        lv_display_send_event(d, LV_EVENT_RENDER_READY, nullptr);
        // Emptied before rendering is cleared, so areas invalidated from the flush events on are
        // kept for the next refresh.
        d->inv_p = 0;
        d->rendering = false;
        if(d->flush_cb) {
            // Set before the callback, which may call lv_display_flush_ready before it returns;
            // setting it afterwards would undo that and block the next refresh.
            d->flushing = true;
            lv_display_send_event(d, LV_EVENT_FLUSH_START, nullptr);
            // The pointer is the start of the whole buffer, not of the area, so the callback has
            // to find the area's rows itself.
            d->flush_cb(d, &all, d->buf.data);
            lv_display_send_event(d, LV_EVENT_FLUSH_FINISH, nullptr);
        }
    }
    lv_display_send_event(d, LV_EVENT_REFR_READY, nullptr);
}
