// Drawing: draw buffers, the task queue of a layer, the software draw unit on its own thread,
// pixel blending, rectangles, images and 1-bpp text; font and text measuring.
#include <array>
#include <cstring>

#include "lv_private.h"

// The simulated core's marker of drawing time (benchmarks); absent where the layer runs on the
// host alone (the font tools).
extern "C" void sim_cpu_drawing(bool drawing) __attribute__((weak));

namespace {

// One software draw unit: the refreshing thread hands it a layer and waits until it is drawn.
struct DrawUnit {
    lv_thread_t thread;
    // Raised by lv_draw_layer_wait once job is set; done travels the other way when the whole
    // queue has been drawn.
    lv_thread_sync_t start;
    lv_thread_sync_t done;
    // A single slot: it holds the layer from just before start is signalled until the draw thread
    // clears it ahead of done.
    lv_layer_t* job;
} unit;

// Loops for the life of the program. It walks the queue in order but unlinks and frees nothing;
// lv_draw_layer_wait does that after done, so the list stays intact while tasks execute.
void render_thread(void*) {
    for(;;) {
        if(lv_thread_sync_wait(&unit.start) != LV_RESULT_OK) continue;
        lv_layer_t* layer = unit.job;
        if(layer == nullptr) continue;
        // A weak symbol that was not linked has a null address, so the test must come before the
        // call.
        if(sim_cpu_drawing) sim_cpu_drawing(true);
        for(lv_draw_task_t* t = layer->draw_task_head; t; t = t->next) lv_draw_task_execute(t, layer);
        if(sim_cpu_drawing) sim_cpu_drawing(false);
        // Cleared before done is signalled: the refreshing thread may store its next layer as soon
        // as it wakes, and a later clear would wipe that job out.
        unit.job = nullptr;
        lv_thread_sync_signal(&unit.done);
    }
}

}  // namespace

void lv_draw_sw_init(void) {
    // Both signals must exist before the thread starts, since render_thread waits on start at
    // once.
    lv_thread_sync_init(&unit.start);
    lv_thread_sync_init(&unit.done);
    LV_ASSERT(lv_thread_init(&unit.thread, "swdraw", LV_DRAW_THREAD_PRIO, render_thread, LV_DRAW_THREAD_STACK_SIZE,
                             nullptr) == LV_RESULT_OK);
}

// Draws everything queued on the layer and empties the queue. The caller is blocked while the draw
// thread runs, so the two hand the task list back and forth without a lock.
void lv_draw_layer_wait(lv_layer_t* layer) {
    if(layer->draw_task_head == nullptr) return;
    // Set before the signal, because the draw thread reads it as soon as it wakes and goes back to
    // waiting, without raising done, if it finds null.
    unit.job = layer;
    lv_thread_sync_signal(&unit.start);
    // A wait that fails is repeated: going on early would free tasks the draw thread is still
    // reading.
    while(lv_thread_sync_wait(&unit.done) != LV_RESULT_OK) {
    }
    while(layer->draw_task_head) {
        lv_draw_task_t* t = layer->draw_task_head;
        layer->draw_task_head = t->next;
        // An image task owns the decoded image that lv_draw_image opened, so it is closed here,
        // when no drawing can need it any more.
        if(t->type == LV_DRAW_TASK_IMAGE) lv_image_decode_close(&t->decoded);
        lv_free(t);
    }
}

// ---- draw buffers ----
uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf) {
    // Bits per row rounded up to whole bytes: 10 pixels at 1 bpp give (10 + 7) >> 3 = 2 bytes, at
    // 24 bpp (240 + 7) >> 3 = 30.
    return (w * lv_color_format_get_bpp(cf) + 7) >> 3;
}

lv_result_t lv_draw_buf_init(lv_draw_buf_t* b, uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride,
                             void* data, uint32_t data_size) {
    // Zeroing leaves LV_IMAGE_FLAGS_ALLOCATED unset, so lv_draw_buf_destroy leaves a buffer
    // wrapped around the caller's memory alone. After a failed size check below, the struct stays
    // all zero.
    memset(b, 0, sizeof(*b));
    if(stride == 0) stride = lv_draw_buf_width_to_stride(w, cf);
    // Multiplied in 64 bits, so that a large stride times height cannot wrap round and pass as
    // small.
    if((uint64_t)stride * h > data_size) return LV_RESULT_INVALID;
    b->header.magic = LV_IMAGE_HEADER_MAGIC;
    b->header.cf = cf;
    b->header.w = w;
    b->header.h = h;
    b->header.stride = stride;
    b->data = (uint8_t*)data;
    b->unaligned_data = data;
    b->data_size = data_size;
    return LV_RESULT_OK;
}

lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride) {
    if(stride == 0) stride = lv_draw_buf_width_to_stride(w, cf);
    uint64_t size = (uint64_t)stride * h;
    // Checked before anything is allocated: data_size has 32 bits, and an empty buffer is refused
    // rather than created without pixels.
    if(size == 0 || size > UINT32_MAX) return nullptr;
    auto* b = (lv_draw_buf_t*)lv_malloc(sizeof(lv_draw_buf_t));
    if(b == nullptr) return nullptr;
    void* data = lv_malloc((size_t)size);
    if(data == nullptr) {
        lv_free(b);
        return nullptr;
    }
    // Cannot fail here, as size is exactly stride * h. The pixels themselves are not cleared.
    lv_draw_buf_init(b, w, h, cf, stride, data, (uint32_t)size);
    // Must follow the init, which zeroes the flags. ALLOCATED is what later lets
    // lv_draw_buf_destroy free both the pixels and the struct.
    b->header.flags = LV_IMAGE_FLAGS_ALLOCATED | LV_IMAGE_FLAGS_MODIFIABLE;
    return b;
}

void lv_draw_buf_destroy(lv_draw_buf_t* b) {
    if(b == nullptr) return;
    if(b->header.flags & LV_IMAGE_FLAGS_ALLOCATED) {
        lv_free(b->unaligned_data);
        lv_free(b);
    }
}

void lv_draw_buf_set_flag(lv_draw_buf_t* b, lv_image_flags_t flag) { b->header.flags |= flag; }
void lv_draw_buf_clear_flag(lv_draw_buf_t* b, lv_image_flags_t flag) { b->header.flags &= ~flag; }
bool lv_draw_buf_has_flag(const lv_draw_buf_t* b, lv_image_flags_t flag) { return b->header.flags & flag; }
void* lv_draw_buf_goto_xy(const lv_draw_buf_t* b, uint32_t x, uint32_t y) {
    // x and y count from the buffer's own corner, unlike Target::at below, which takes absolute
    // coordinates.
    return b->data + (size_t)b->header.stride * y + x * lv_color_format_get_size((lv_color_format_t)b->header.cf);
}

// ---- descriptors and task creation ----
void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* d) {
    // Everything is zero except the fields set below. The border width therefore stays 0, and a
    // default descriptor draws a white fill without a border.
    memset(d, 0, sizeof(*d));
    d->bg_color = lv_color_white();
    d->bg_opa = LV_OPA_COVER;
    d->border_opa = LV_OPA_COVER;
    d->border_side = LV_BORDER_SIDE_FULL;
}

void lv_draw_image_dsc_init(lv_draw_image_dsc_t* d) {
    memset(d, 0, sizeof(*d));
    d->recolor = lv_color_black();
    d->opa = LV_OPA_COVER;
    // A neutral scale has to be set explicitly, because exec_image draws nothing for a scale of
    // zero.
    d->scale_x = LV_SCALE_NONE;
    d->scale_y = LV_SCALE_NONE;
    d->antialias = 1;
}

void lv_draw_label_dsc_init(lv_draw_label_dsc_t* d) {
    memset(d, 0, sizeof(*d));
    d->opa = LV_OPA_COVER;
    d->color = lv_color_black();
    d->font = lv_font_get_default();
}

// Appends a task and returns it for the caller to fill in its descriptor. Clip, blend mode and
// mask are copied from the layer now, so changing them on the layer later affects only tasks
// queued afterwards.
static lv_draw_task_t* task_add(lv_layer_t* layer, lv_draw_task_type_t type, const lv_area_t* coords) {
    auto* t = (lv_draw_task_t*)lv_malloc_zeroed(sizeof(lv_draw_task_t));
    LV_ASSERT_NULL(t);
    t->type = type;
    // The full box, not the clipped one: corner radii, gradients and text alignment are worked out
    // from it when the task is drawn.
    t->area = *coords;
    t->clip = layer->_clip_area;
    t->blend_mode = layer->_blend_mode;
    t->mask_active = layer->_mask_active;
    t->mask_area = layer->_mask_area;
    t->mask_radius = layer->_mask_radius;
    // Walks the links themselves, so an empty queue needs no special case. Adding at the tail
    // keeps drawing order equal to call order, and later tasks cover earlier ones.
    lv_draw_task_t** p = &layer->draw_task_head;
    while(*p) p = &(*p)->next;
    *p = t;
    return t;
}

void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords) {
    lv_area_t vis;
    // The intersection serves only as a test, so that invisible rectangles cost no task; the tasks
    // clip again in target_init.
    if(!lv_area_intersect(&vis, coords, &layer->_clip_area)) return;
    bool bg = dsc->bg_opa > LV_OPA_MIN;
    bool border = dsc->border_width > 0 && dsc->border_opa > LV_OPA_MIN && dsc->border_side != LV_BORDER_SIDE_NONE;
    // Fill and border become separate tasks, the fill first so that the border lies on top of it.
    if(bg) task_add(layer, LV_DRAW_TASK_FILL, coords)->dsc.rect = *dsc;
    if(border) task_add(layer, LV_DRAW_TASK_BORDER, coords)->dsc.rect = *dsc;
}

void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords) {
    if(dsc->opa <= LV_OPA_MIN || dsc->src == nullptr) return;
    lv_area_t area;
    // The visibility test scales the size of coords, while exec_image scales the size in the
    // decoded header, so coords is expected to span the unscaled image.
    lv_image_area_transformed(&area, coords, lv_area_get_width(coords), lv_area_get_height(coords), dsc->scale_x,
                              dsc->scale_y, &dsc->pivot);
    lv_area_t vis;
    if(!lv_area_intersect(&vis, &area, &layer->_clip_area)) return;
    // Decoding reads files, so it happens here on the calling thread, not on the draw thread.
    lv_image_decoded_t dec;
    if(!lv_image_decode_open(dsc->src, &dec)) {
        LV_LOG_WARN("image not drawn: it could not be decoded");
        return;
    }
    lv_draw_task_t* t = task_add(layer, LV_DRAW_TASK_IMAGE, coords);
    t->dsc.image = *dsc;
    // A mode in the descriptor other than normal overrides the layer's; normal keeps the one
    // task_add took from the layer.
    if(dsc->blend_mode != LV_BLEND_MODE_NORMAL) t->blend_mode = dsc->blend_mode;
    // From here the task holds the open image, and lv_draw_layer_wait closes it. The checks that
    // can return come before the decode or on its failure, so none leaves an image open.
    t->decoded = dec;
}

void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords) {
    if(dsc->opa <= LV_OPA_MIN || dsc->text == nullptr || dsc->text[0] == '\0' || dsc->font == nullptr) return;
    lv_area_t vis;
    if(!lv_area_intersect(&vis, coords, &layer->_clip_area)) return;
    // The descriptor is copied but the text is not: the string must stay valid and unchanged until
    // lv_draw_layer_wait has returned.
    task_add(layer, LV_DRAW_TASK_LABEL, coords)->dsc.label = *dsc;
}

// Box of a w x h image scaled about a pivot given relative to its corner; 256 means unscaled. With
// x1 = 100, w = 50, pivot 25 and scale 512, the result runs from 100 + 25 - 50 = 75 to 100 + 25 +
// 50 - 1 = 174, which is 100 pixels.
void lv_image_area_transformed(lv_area_t* res, const lv_area_t* coords, int32_t w, int32_t h, int32_t sx, int32_t sy,
                               const lv_point_t* pivot) {
    if(sx == LV_SCALE_NONE && sy == LV_SCALE_NONE) {
        *res = lv_area_t{coords->x1, coords->y1, coords->x1 + w - 1, coords->y1 + h - 1};
        return;
    }
    int32_t px = pivot->x, py = pivot->y;
    res->x1 = coords->x1 + px - (px * sx) / 256;
    res->y1 = coords->y1 + py - (py * sy) / 256;
    // The far edge is rounded up so that a partly covered last pixel is kept: w = 10 at scale 100
    // from pivot 0 is 3.9 pixels, and (1000 + 255) / 256 = 4.
    res->x2 = coords->x1 + px + ((w - px) * sx + 255) / 256 - 1;
    res->y2 = coords->y1 + py + ((h - py) * sy + 255) / 256 - 1;
}

// ---- pixels ----
namespace {

// A source pixel with straight alpha: fetch_px has already undone any premultiplication.
struct Px {
    lv_color_t c;
    lv_opa_t a;
};

// v * 255 / a for v and a in 0..255 (a > 0) by a multiplication: with 2^32 * 255 / a rounded up
// the error stays below 1 / a, so the quotient is exact.
constexpr std::array<uint64_t, 256> kScale255 = [] {
    // Entry 0 stays zero; the callers do not divide by an alpha of 0.
    std::array<uint64_t, 256> m{};
    for(uint64_t a = 1; a < 256; a++) m[a] = (uint64_t(255) << 32) / a + 1;
    return m;
}();

// The result exceeds 255 when v > a, which fetch_px has to clamp. For v = 64 and a = 128 it is
// 127.
inline uint32_t scale255_div(uint32_t v, uint32_t a) { return (uint32_t)((v * kScale255[a]) >> 32); }

// Shifting by 8 divides by 256, not 255, so even a full mix loses one step: 255 * 255 >> 8 = 254.
// Callers therefore store the source directly from LV_OPA_MAX upwards.
inline uint8_t mix8(uint32_t src, uint32_t dst, uint32_t mix) {
    return (uint8_t)((src * mix + dst * (255 - mix)) >> 8);
}

// Combines the channels before opacity is applied. Sums stop at 255 and differences at 0 rather
// than wrapping in the byte.
inline uint8_t blend_channel(lv_blend_mode_t mode, uint32_t src, uint32_t dst) {
    switch(mode) {
        case LV_BLEND_MODE_ADDITIVE: return (uint8_t)LV_MIN(dst + src, 255u);
        case LV_BLEND_MODE_SUBTRACTIVE: return (uint8_t)(dst > src ? dst - src : 0);
        case LV_BLEND_MODE_MULTIPLY: return (uint8_t)((dst * src) >> 8);
        default: return (uint8_t)src;
    }
}

// Blends one colour into the pixel at d, whose bytes run blue, green, red and then alpha. Formats
// without a case are left untouched.
void blend_px(uint8_t* d, lv_color_format_t cf, lv_color_t c, lv_opa_t opa, lv_blend_mode_t mode) {
    if(opa <= LV_OPA_MIN) return;
    switch(cf) {
        case LV_COLOR_FORMAT_L8: {
            // The colour is reduced to grey first, so the blend mode works on the same single
            // channel the target stores.
            uint8_t res = blend_channel(mode, lv_color_luminance(c), d[0]);
            d[0] = opa >= LV_OPA_MAX ? res : mix8(res, d[0], opa);
            break;
        }
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED: {
            uint8_t res[3] = {blend_channel(mode, c.blue, d[0]), blend_channel(mode, c.green, d[1]),
                              blend_channel(mode, c.red, d[2])};
            // A fully transparent target has no colour worth mixing in, so the source replaces it
            // and brings its own opacity as the new alpha.
            if(d[3] == 0 || opa >= LV_OPA_MAX) {
                d[0] = res[0], d[1] = res[1], d[2] = res[2];
                d[3] = d[3] == 0 ? opa : LV_MAX(d[3], opa);
                break;
            }
            // Alpha of the two layers together, then the source's share of it. With opa = 128 over
            // alpha 128: 127 * 127 >> 8 = 63, a = 192, ratio = 128 * 255 / 192 = 170, so the
            // source supplies about two thirds of the colour.
            uint32_t a = 255 - (((255 - opa) * (255 - d[3])) >> 8);
            uint32_t ratio = scale255_div(opa, a);
            for(int i = 0; i < 3; i++) d[i] = mix8(res[i], d[i], ratio);
            d[3] = (uint8_t)a;
            break;
        }
        case LV_COLOR_FORMAT_RGB888:
        case LV_COLOR_FORMAT_XRGB8888: {
            uint8_t res[3] = {blend_channel(mode, c.blue, d[0]), blend_channel(mode, c.green, d[1]),
                              blend_channel(mode, c.red, d[2])};
            // These formats carry no alpha; the fourth byte of XRGB8888 is not written.
            if(opa >= LV_OPA_MAX) {
                d[0] = res[0], d[1] = res[1], d[2] = res[2];
            } else {
                for(int i = 0; i < 3; i++) d[i] = mix8(res[i], d[i], opa);
            }
            break;
        }
        default: break;
    }
}

// Coverage (0..255) of pixel (x, y) by a rounded rectangle, sampled 4x4 in the corners.
uint8_t rrect_cov(const lv_area_t& a, int32_t r, int32_t x, int32_t y) {
    if(x < a.x1 || x > a.x2 || y < a.y1 || y > a.y2) return 0;
    if(r <= 0) return 255;
    bool left = x < a.x1 + r, right = x > a.x2 - r, top = y < a.y1 + r, bottom = y > a.y2 - r;
    // Away from the corner squares coverage is full, so the sampling below runs for few pixels.
    if(!((left || right) && (top || bottom))) return 255;
    // Centre of the corner's circle in quarter pixels. The right and bottom edges add 1 because x2
    // and y2 are inclusive.
    int32_t cx4 = left ? (a.x1 + r) * 4 : (a.x2 + 1 - r) * 4;
    int32_t cy4 = top ? (a.y1 + r) * 4 : (a.y2 + 1 - r) * 4;
    int32_t r4 = r * 4, inside = 0;
    for(int32_t j = 0; j < 4; j++) {
        for(int32_t i = 0; i < 4; i++) {
            int32_t sx = x * 4 + i, sy = y * 4 + j;  // sample at the centre of each sub-cell
            // Distances are doubled to keep sub-cell centres whole numbers, hence the limit 4 * r4
            // * r4. For r = 2 and the corner pixel, dx and dy take -15, -13, -11 and -9 and the
            // limit is 256; 6 of 16 samples fit, giving 6 * 255 / 16 = 95.
            int32_t dx = 2 * (sx - cx4) + 1, dy = 2 * (sy - cy4) + 1;
            bool in_quadrant = (left ? dx < 0 : dx > 0) && (top ? dy < 0 : dy > 0);
            if(!in_quadrant || dx * dx + dy * dy <= 4 * r4 * r4) inside++;
        }
    }
    return (uint8_t)(inside * 255 / 16);
}

// Limits the radius to half the shorter side, so that opposite corners do not overlap in
// rrect_cov, which looks at left and top first. A 20 x 9 box with radius 50 gets 4; negative radii
// become 0.
int32_t clamp_radius(const lv_area_t& a, int32_t r) {
    int32_t m = LV_MIN(lv_area_get_width(&a), lv_area_get_height(&a)) / 2;
    return LV_MAX(0, LV_MIN(r, m));
}

lv_opa_t apply_cov(lv_opa_t opa, uint8_t cov) {
    // Full coverage is passed through, since multiplying by 255 and shifting by 8 would darken 255
    // to 254 each time the calls are chained.
    return cov >= 255 ? opa : (lv_opa_t)((opa * cov) >> 8);
}

struct Target {
    lv_layer_t* layer;
    lv_color_format_t cf;
    uint32_t px_size;
    lv_area_t clip;  // in absolute coordinates, within the buffer

    // The point must lie within clip; it is made relative to buf_area because a layer's buffer may
    // cover just part of the screen.
    uint8_t* at(int32_t x, int32_t y) const {
        const lv_draw_buf_t* b = layer->draw_buf;
        return b->data + (size_t)b->header.stride * (y - layer->buf_area.y1) + (x - layer->buf_area.x1) * px_size;
    }
};

// Prepares the target and narrows its clip to the task's box, the clip stored at queueing, the
// buffer and the mask's box. False means nothing is left to draw, and the clip must not be used
// then.
bool target_init(Target& tg, lv_layer_t* layer, const lv_draw_task_t* t, const lv_area_t& area) {
    tg.layer = layer;
    tg.cf = (lv_color_format_t)layer->draw_buf->header.cf;
    tg.px_size = lv_color_format_get_size(tg.cf);
    if(!lv_area_intersect(&tg.clip, &area, &t->clip)) return false;
    if(!lv_area_intersect(&tg.clip, &tg.clip, &layer->buf_area)) return false;
    // This cuts off only what lies outside the mask's rectangle; its rounded corners are applied
    // pixel by pixel through mask_cov or TaskMask.
    if(t->mask_active && !lv_area_intersect(&tg.clip, &tg.clip, &t->mask_area)) return false;
    return true;
}

uint8_t mask_cov(const lv_draw_task_t* t, int32_t x, int32_t y) {
    return t->mask_active ? rrect_cov(t->mask_area, clamp_radius(t->mask_area, t->mask_radius), x, y) : 255;
}

lv_color_t grad_color(const lv_grad_dsc_t& g, int32_t pos, int32_t len) {
    // Position along the gradient as 0..255: pos 25 of len 101 gives 25 * 255 / 100 = 63. A length
    // of 1 would divide by zero and takes 0.
    int32_t f = len > 1 ? pos * 255 / (len - 1) : 0;
    const lv_grad_stop_t &s0 = g.stops[0], &s1 = g.stops[1];
    if(f <= s0.frac) return s0.color;
    if(f >= s1.frac) return s1.color;
    // The two returns above leave s0.frac < f < s1.frac, so the divisor is positive. Stops beyond
    // the second are not read.
    return lv_color_mix(s1.color, s0.color, (uint8_t)((f - s0.frac) * 255 / (s1.frac - s0.frac)));
}

void exec_fill(lv_draw_task_t* t, lv_layer_t* layer) {
    const lv_draw_rect_dsc_t& d = t->dsc.rect;
    Target tg;
    if(!target_init(tg, layer, t, t->area)) return;
    // Taken from the whole box, not from the clip, so the shape is the same whichever part of it
    // is being redrawn.
    int32_t r = clamp_radius(t->area, d.radius);
    bool grad = d.bg_grad.dir != LV_GRAD_DIR_NONE && d.bg_grad.stops_count >= 2;
    int32_t w = lv_area_get_width(&t->area), h = lv_area_get_height(&t->area);
    for(int32_t y = tg.clip.y1; y <= tg.clip.y2; y++) {
        uint8_t* p = tg.at(tg.clip.x1, y);
        for(int32_t x = tg.clip.x1; x <= tg.clip.x2; x++, p += tg.px_size) {
            // Shape coverage and mask coverage both scale the opacity, which smooths the edges of
            // each.
            lv_opa_t opa = apply_cov(apply_cov(d.bg_opa, rrect_cov(t->area, r, x, y)), mask_cov(t, x, y));
            lv_color_t c = d.bg_color;
            if(grad)
                c = d.bg_grad.dir == LV_GRAD_DIR_HOR ? grad_color(d.bg_grad, x - t->area.x1, w)
                                                     : grad_color(d.bg_grad, y - t->area.y1, h);
            blend_px(p, tg.cf, c, opa, t->blend_mode);
        }
    }
}

// The border is the coverage of the outer shape minus that of an inner one. A 100 x 100 box with
// radius 10 and width 3 on all sides has an inner box of 94 x 94 with radius 7.
void exec_border(lv_draw_task_t* t, lv_layer_t* layer) {
    const lv_draw_rect_dsc_t& d = t->dsc.rect;
    Target tg;
    if(!target_init(tg, layer, t, t->area)) return;
    int32_t r = clamp_radius(t->area, d.radius);
    int32_t bw = d.border_width;
    lv_area_t in = t->area;
    // A side without a border keeps its inner edge on the outer one, so the two coverages cancel
    // there.
    if(d.border_side & LV_BORDER_SIDE_LEFT) in.x1 += bw;
    if(d.border_side & LV_BORDER_SIDE_RIGHT) in.x2 -= bw;
    if(d.border_side & LV_BORDER_SIDE_TOP) in.y1 += bw;
    if(d.border_side & LV_BORDER_SIDE_BOTTOM) in.y2 -= bw;
    // A very thick border turns the inner box inside out. rrect_cov then returns 0 everywhere for
    // it and the border fills the whole box, so its radius does not matter.
    int32_t rin = in.x1 <= in.x2 && in.y1 <= in.y2 ? clamp_radius(in, LV_MAX(0, r - bw)) : 0;
    for(int32_t y = tg.clip.y1; y <= tg.clip.y2; y++) {
        uint8_t* p = tg.at(tg.clip.x1, y);
        for(int32_t x = tg.clip.x1; x <= tg.clip.x2; x++, p += tg.px_size) {
            int32_t cov = (int32_t)rrect_cov(t->area, r, x, y) - rrect_cov(in, rin, x, y);
            // Negative where a corner lacks its border sides: the inner shape has the smaller
            // radius there and covers more than the outer one.
            if(cov <= 0) continue;
            blend_px(p, tg.cf, d.border_color, apply_cov(apply_cov(d.border_opa, (uint8_t)cov), mask_cov(t, x, y)),
                     t->blend_mode);
        }
    }
}

// Reads one source pixel and converts it to straight alpha. x and y must lie within the image;
// exec_image checks both first.
Px fetch_px(const lv_image_decoded_t& img, int32_t x, int32_t y) {
    const lv_image_header_t& h = img.header;
    const uint8_t* row;
    switch(h.cf) {
        case LV_COLOR_FORMAT_I1: {
            const uint8_t* pal = img.data;
            // Two palette entries of 4 bytes come before the bits, hence the 8. The leftmost pixel
            // is the highest bit: x = 10 is bit 5 of byte 1.
            row = img.data + 8 + (size_t)h.stride * y;
            uint32_t idx = (row[x >> 3] >> (7 - (x & 7))) & 1;
            const uint8_t* e = pal + idx * 4;
            return Px{lv_color_t{e[0], e[1], e[2]}, e[3]};
        }
        case LV_COLOR_FORMAT_L8: {
            uint8_t v = img.data[(size_t)h.stride * y + x];
            return Px{lv_color_t{v, v, v}, 255};
        }
        case LV_COLOR_FORMAT_RGB888: {
            const uint8_t* p = img.data + (size_t)h.stride * y + x * 3;
            return Px{lv_color_t{p[0], p[1], p[2]}, 255};
        }
        case LV_COLOR_FORMAT_XRGB8888: {
            const uint8_t* p = img.data + (size_t)h.stride * y + x * 4;
            return Px{lv_color_t{p[0], p[1], p[2]}, 255};
        }
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED: {
            const uint8_t* p = img.data + (size_t)h.stride * y + x * 4;
            bool premul = h.cf == LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED || (h.flags & LV_IMAGE_FLAGS_PREMULTIPLIED);
            // blend_px expects straight colour. Alpha 255 needs no division and alpha 0 allows
            // none. The clamp catches channels stored larger than their alpha.
            if(premul && p[3] != 0 && p[3] != 255) {
                auto un = [a = p[3]](uint32_t v) { return (uint8_t)LV_MIN(255u, scale255_div(v, a)); };
                return Px{lv_color_t{un(p[0]), un(p[1]), un(p[2])}, p[3]};
            }
            return Px{lv_color_t{p[0], p[1], p[2]}, p[3]};
        }
        // An unsupported format reads as transparent, so exec_image skips its pixels.
        default: return Px{lv_color_black(), 0};
    }
}

int32_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    // C++ division rounds towards zero, which would map -1/2 and 1/2 both to 0 and repeat a source
    // column at the pivot; here -1/2 gives -1.
    if((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return (int32_t)q;
}

// What a task's clip mask covers of pixel (x, y), its radius clamped once for the task.
struct TaskMask {
    // Must stay declared ahead of radius, whose initialiser reads it: members are initialised in
    // declaration order.
    bool active;
    lv_area_t area;
    int32_t radius;
    explicit TaskMask(const lv_draw_task_t* t)
        : active(t->mask_active), area(t->mask_area), radius(active ? clamp_radius(t->mask_area, t->mask_radius) : 0) {}
    uint8_t cov(int32_t x, int32_t y) const { return active ? rrect_cov(area, radius, x, y) : 255; }
};

// As lv_color_luminance, here where the pixel loops inline it.
inline uint8_t luminance(lv_color_t c) { return (uint8_t)((c.red * 77 + c.green * 151 + c.blue * 28) >> 8); }

// An opaque RGB source onto a grey target in the normal blend mode without recolouring (the
// timer card's mirror of the front panel): what fetch_px and blend_px do for it, without their
// switches.
bool opaque_onto_grey(const lv_draw_image_dsc_t& d, const lv_image_decoded_t& img, lv_color_format_t target,
                      lv_blend_mode_t mode) {
    const lv_color_format_t cf = (lv_color_format_t)img.header.cf;
    // Opacity and the mask are no conditions, because the fast path in exec_image handles them
    // itself.
    return target == LV_COLOR_FORMAT_L8 && mode == LV_BLEND_MODE_NORMAL && d.recolor_opa <= LV_OPA_MIN &&
           (cf == LV_COLOR_FORMAT_RGB888 || cf == LV_COLOR_FORMAT_XRGB8888);
}

// Goes over the target's pixels and looks up the nearest source pixel for each, so an enlarged
// image has no gaps.
void exec_image(lv_draw_task_t* t, lv_layer_t* layer) {
    const lv_draw_image_dsc_t& d = t->dsc.image;
    const lv_image_decoded_t& img = t->decoded;
    int32_t w = img.header.w, h = img.header.h;
    // A zero scale would make the divisors below zero.
    if(w == 0 || h == 0 || d.scale_x <= 0 || d.scale_y <= 0) return;
    lv_area_t area;
    lv_image_area_transformed(&area, &t->area, w, h, d.scale_x, d.scale_y, &d.pivot);
    Target tg;
    if(!target_init(tg, layer, t, area)) return;
    const TaskMask mask(t);
    const bool grey = opaque_onto_grey(d, img, tg.cf, t->blend_mode);
    const uint32_t src_px = img.header.cf == LV_COLOR_FORMAT_RGB888 ? 3 : 4;
    // The same value the general path reaches for a source alpha of 255, so both paths give equal
    // results.
    const lv_opa_t grey_opa = d.opa >= LV_OPA_MAX ? (lv_opa_t)LV_OPA_COVER : (lv_opa_t)((255 * d.opa) >> 8);
    int32_t ox = t->area.x1 + d.pivot.x, oy = t->area.y1 + d.pivot.y;
    // Nearest source pixel of the destination pixel's centre: pivot + floor((2 dx + 1) 256 / 2 scale),
    // the quotient stepped along the row with its remainder rather than divided at every pixel.
    const int64_t den_x = 2 * (int64_t)d.scale_x;
    // Counted from the left edge of the clip, not of the image, so redrawing a part picks the same
    // source columns as redrawing the whole.
    const int64_t num_x = (int64_t)(2 * (tg.clip.x1 - ox) + 1) * 256;
    const int32_t q_x = floor_div(num_x, den_x);
    const int64_t r_x = num_x - (int64_t)q_x * den_x;
    // One target pixel adds 512 to the numerator. At scale 512, den_x = 1024 and the remainder
    // runs 256, 768, 1280, carrying on the third pixel, so each column shows twice. At scale 128
    // the step is 2 and columns 1, 3, 5 are taken.
    const int32_t step_q = (int32_t)(512 / den_x);
    const int64_t step_r = 512 % den_x;
    for(int32_t y = tg.clip.y1; y <= tg.clip.y2; y++) {
        int32_t sy = d.pivot.y + floor_div((int64_t)(2 * (y - oy) + 1) * 256, 2 * (int64_t)d.scale_y);
        // The box is rounded up and can reach past the source: a width of 1 at scale 257 gives two
        // columns, the second mapping to source column 1.
        if(sy < 0 || sy >= h) continue;
        const uint8_t* src_row = img.data + (size_t)img.header.stride * sy;
        uint8_t* p = tg.at(tg.clip.x1, y);
        int32_t q = q_x;
        int64_t r = r_x;
        for(int32_t x = tg.clip.x1; x <= tg.clip.x2; x++, p += tg.px_size) {
            const int32_t sx = d.pivot.x + q;
            // Stepped before any of the continues below, so a skipped pixel still advances the
            // source position. One carry is enough, since r and step_r are both below den_x.
            q += step_q;
            r += step_r;
            if(r >= den_x) {
                r -= den_x;
                q++;
            }
            if(sx < 0 || sx >= w) continue;
            if(grey) {
                const uint8_t* s = src_row + (size_t)sx * src_px;
                const lv_opa_t opa = apply_cov(grey_opa, mask.cov(x, y));
                if(opa <= LV_OPA_MIN) continue;
                const uint8_t res = luminance(lv_color_t{s[0], s[1], s[2]});
                // Same thresholds as blend_px for L8; the two have to change together.
                p[0] = opa >= LV_OPA_MAX ? res : mix8(res, p[0], opa);
                continue;
            }
            Px s = fetch_px(img, sx, sy);
            if(s.a <= LV_OPA_MIN) continue;
            // Recolouring changes the colour but not the alpha, so transparent parts of the image
            // keep their shape.
            if(d.recolor_opa > LV_OPA_MIN) s.c = lv_color_mix(d.recolor, s.c, d.recolor_opa);
            lv_opa_t opa = d.opa >= LV_OPA_MAX ? s.a : (lv_opa_t)((s.a * d.opa) >> 8);
            blend_px(p, tg.cf, s.c, apply_cov(opa, mask.cov(x, y)), t->blend_mode);
        }
    }
}

}  // namespace

// ---- fonts ----
static uint32_t fmt_txt_glyph_id(const lv_font_fmt_txt_dsc_t* f, uint32_t letter) {
    // The first map that yields a glyph wins; 0 stands for not found. A sparse map covering the
    // range but not listing the letter lets the search go on to the next map.
    for(uint16_t i = 0; i < f->cmap_num; i++) {
        const lv_font_fmt_txt_cmap_t& c = f->cmaps[i];
        if(letter < c.range_start) continue;
        uint32_t rcp = letter - c.range_start;
        if(rcp >= c.range_length) continue;
        switch(c.type) {
            // Glyphs follow the code points without gaps: with range_start 32 and glyph_id_start
            // 1, 'A' (65) is glyph 1 + 33 = 34.
            case LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY: return c.glyph_id_start + rcp;
            case LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL: return c.glyph_id_start + ((const uint8_t*)c.glyph_id_ofs_list)[rcp];
            case LV_FONT_FMT_TXT_CMAP_SPARSE_TINY:
            case LV_FONT_FMT_TXT_CMAP_SPARSE_FULL:
                for(uint16_t k = 0; k < c.list_length; k++) {
                    // unicode_list holds offsets from range_start, not code points. The tiny form
                    // numbers glyphs by list position, the full form looks that position up in a
                    // 16-bit table.
                    if(c.unicode_list[k] != rcp) continue;
                    if(c.type == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY) return c.glyph_id_start + k;
                    return c.glyph_id_start + ((const uint16_t*)c.glyph_id_ofs_list)[k];
                }
                break;
        }
    }
    return 0;
}

static int8_t fmt_txt_kern(const lv_font_fmt_txt_dsc_t* f, uint32_t g_left, uint32_t g_right) {
    // Kerning by classes is not applied; only lists of glyph pairs are searched.
    if(f->kern_dsc == nullptr || f->kern_classes) return 0;
    auto* kp = (const lv_font_fmt_txt_kern_pair_t*)f->kern_dsc;
    for(uint32_t i = 0; i < kp->pair_cnt; i++) {
        uint32_t l, r;
        // Pairs are stored as left, right, left, right; a glyph_ids_size of 0 means 8-bit ids,
        // anything else 16-bit.
        if(kp->glyph_ids_size == 0) {
            l = ((const uint8_t*)kp->glyph_ids)[2 * i];
            r = ((const uint8_t*)kp->glyph_ids)[2 * i + 1];
        } else {
            l = ((const uint16_t*)kp->glyph_ids)[2 * i];
            r = ((const uint16_t*)kp->glyph_ids)[2 * i + 1];
        }
        if(l == g_left && r == g_right) return kp->values[i];
    }
    return 0;
}

bool lv_font_get_glyph_dsc_fmt_txt(const lv_font_t* font, lv_font_glyph_dsc_t* out, uint32_t letter,
                                   uint32_t letter_next) {
    auto* f = (const lv_font_fmt_txt_dsc_t*)font->dsc;
    uint32_t gid = fmt_txt_glyph_id(f, letter);
    if(gid == 0) return false;
    int32_t kv = 0;
    if(letter_next != 0 && font->kerning == LV_FONT_KERNING_NORMAL) {
        uint32_t gid_next = fmt_txt_glyph_id(f, letter_next);
        // kern_scale has 4 fraction bits, so 16 leaves the value as it is. The result is in 1/16
        // pixel, like adv_w.
        if(gid_next) kv = ((int32_t)fmt_txt_kern(f, gid, gid_next) * f->kern_scale) >> 4;
    }
    const lv_font_fmt_txt_glyph_dsc_t& g = f->glyph_dsc[gid];
    int32_t adv = (int32_t)g.adv_w + kv;  // 1/16 pixel units
    // Rounded to the nearest pixel after kerning: 137 gives 145 >> 4 = 9, and with a kerning of -8
    // it gives 137 >> 4 = 8. Clamped first, because the field is unsigned.
    out->adv_w = (uint16_t)LV_MAX(0, (adv + 8) >> 4);
    out->box_w = g.box_w;
    out->box_h = g.box_h;
    out->ofs_x = g.ofs_x;
    out->ofs_y = g.ofs_y;
    // draw_glyph reads one bit per pixel to match this.
    out->format = LV_FONT_GLYPH_FORMAT_A1;
    out->is_placeholder = 0;
    out->gid.index = gid;
    return true;
}

const void* lv_font_get_bitmap_fmt_txt(lv_font_glyph_dsc_t* g_dsc, lv_draw_buf_t*) {
    // Needs resolved_font and gid as lv_font_get_glyph_dsc fills them in. The result points into
    // the font's own data, so there is nothing to free.
    auto* f = (const lv_font_fmt_txt_dsc_t*)g_dsc->resolved_font->dsc;
    return f->glyph_bitmap + f->glyph_dsc[g_dsc->gid.index].bitmap_index;
}

bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* out, uint32_t letter, uint32_t letter_next) {
    memset(out, 0, sizeof(*out));
    // Tries the font and then its fallbacks. Kerning is looked up in the font being tried, with
    // both letters.
    for(const lv_font_t* f = font; f; f = f->fallback) {
        if(f->get_glyph_dsc && f->get_glyph_dsc(f, out, letter, letter_next)) {
            // gid is meaningful in this font alone, so the bitmap must be fetched from it and not
            // from the font first asked for.
            out->resolved_font = f;
            return true;
        }
    }
    // Unknown letters take the width of a placeholder box, as LVGL does; control characters none.
    out->resolved_font = nullptr;
    // The sizes are filled in even though false is returned, so measuring and drawing agree. A
    // line height of 16 gives a box 8 wide and an advance of 10.
    out->box_w = letter >= 0x20 ? (uint16_t)(font->line_height / 2) : 0;
    out->adv_w = letter >= 0x20 ? (uint16_t)(out->box_w + 2) : 0;
    out->box_h = (uint16_t)font->line_height;
    out->is_placeholder = 1;
    return false;
}

uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next) {
    lv_font_glyph_dsc_t g;
    lv_font_get_glyph_dsc(font, &g, letter, letter_next);
    return g.adv_w;
}

int32_t lv_font_get_line_height(const lv_font_t* font) {
    return font->line_height;
}

const lv_font_t* lv_font_get_default(void) {
    return LV_FONT_DEFAULT;
}

// ---- text ----
uint32_t lv_text_utf8_next(const char* txt, uint32_t* i) {
    auto c = (uint8_t)txt[*i];
    // The lead byte gives the sequence length; a byte that cannot lead one counts as a single
    // letter with its own value. C3 A9 has n = 2 and yields (3 << 6) | 0x29 = 0xE9.
    uint32_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for(uint32_t k = 1; k < n; k++) {
        auto cc = (uint8_t)txt[*i + k];
        // The terminating zero fails this test too, so a cut-off sequence does not read past the
        // string. The offending byte is not consumed and starts the next letter.
        if((cc & 0xC0) != 0x80) {
            *i += k;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    *i += n;
    return cp;
}

namespace {

// Walks a text line letter by letter, consuming "#RRGGBB text#" recolour commands.
struct TextIter {
    const char* txt;
    uint32_t i;
    uint32_t end;
    bool recolor;
    // Starts false in each iterator. exec_label makes one per line, so a colour does not carry
    // over to the next line.
    bool in_color = false;
    lv_color_t color{};

    static int hexval(char c) {
        if(c >= '0' && c <= '9') return c - '0';
        if(c >= 'a' && c <= 'f') return c - 'a' + 10;
        if(c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Next letter, or 0 at the end.
    uint32_t next() {
        while(i < end) {
            if(recolor && txt[i] == '#') {
                // A doubled '#' is a literal one and must be tested first, or it would close a
                // colour in progress.
                if(i + 1 < end && txt[i + 1] == '#') {
                    i += 2;
                    return '#';
                }
                if(in_color) {
                    in_color = false;
                    i++;
                    continue;
                }
                uint32_t v = 0;
                // The '#' and its six digits must all lie before end, so the digit loop does not
                // look beyond the line.
                bool ok = i + 7 <= end;
                for(uint32_t k = 1; ok && k <= 6; k++) {
                    int h = hexval(txt[i + k]);
                    ok = h >= 0;
                    v = (v << 4) | (uint32_t)(h < 0 ? 0 : h);
                }
                if(ok) {
                    color = lv_color_hex(v);
                    in_color = true;
                    i += 7;
                    // One space separates the digits from the text and belongs to the command;
                    // further spaces are drawn.
                    if(i < end && txt[i] == ' ') i++;
                    continue;
                }
            }
            return lv_text_utf8_next(txt, &i);
        }
        return 0;
    }
    uint32_t peek() const {
        // Works on a copy, so neither position nor colour moves. Commands are skipped, so kerning
        // sees the next visible letter.
        TextIter copy = *this;
        return copy.next();
    }
};

bool is_break_char(uint32_t c) {
    return c == ' ' || c == ',' || c == '.' || c == ';' || c == ':' || c == '-' || c == '_' || c == ')' || c == ']' ||
           c == '}';
}

}  // namespace

static int32_t text_width(const char* txt, uint32_t len, const lv_font_t* font, int32_t letter_space, bool recolor) {
    TextIter it{txt, 0, len, recolor};
    int32_t w = 0;
    uint32_t c = it.next();
    bool any = false;
    while(c) {
        uint32_t n = it.peek();
        w += lv_font_get_glyph_width(font, c, n) + letter_space;
        any = true;
        c = n ? it.next() : 0;
    }
    // The loop adds the spacing after each letter; the last one has no neighbour, so its share is
    // taken off.
    return any ? w - letter_space : 0;
}

int32_t lv_text_get_width(const char* txt, uint32_t length, const lv_font_t* font, int32_t letter_space) {
    // Recolour commands are measured here as ordinary text.
    return text_width(txt, length, font, letter_space, false);
}

static int32_t line_width(const char* txt, uint32_t len, const lv_font_t* font, int32_t letter_space, bool recolor) {
    // Trailing spaces and the line break do not count.
    while(len > 0 && (txt[len - 1] == ' ' || txt[len - 1] == '\n' || txt[len - 1] == '\r')) len--;
    return text_width(txt, len, font, letter_space, recolor);
}

// Returns the bytes the next line takes, including its line break. With letters 10 wide and
// max_width 50, "ab cdef" stops at 'e' (60) and returns 3, just after the space.
uint32_t lv_text_get_next_line(const char* txt, const lv_font_t* font, int32_t letter_space, int32_t max_width,
                               lv_text_flag_t flag) {
    if(flag & LV_TEXT_FLAG_EXPAND) max_width = LV_COORD_MAX;
    TextIter it{txt, 0, (uint32_t)strlen(txt), (flag & LV_TEXT_FLAG_RECOLOR) != 0};
    int32_t w = 0;
    uint32_t last_break = 0, letters = 0;
    for(;;) {
        uint32_t start = it.i;
        uint32_t c = it.next();
        if(c == 0) return it.i;
        if(c == '\n' || c == '\r') {
            // "\r\n" counts as one break; otherwise it would give an extra empty line.
            if(c == '\r' && txt[it.i] == '\n') it.i++;
            return it.i;
        }
        int32_t cw = lv_font_get_glyph_width(font, c, it.peek());
        // A space may hang over the edge; anything else breaks the line.
        if(letters > 0 && c != ' ' && w + cw > max_width) return last_break ? last_break : start;
        w += cw + letter_space;
        letters++;
        // Taken after the character, so the space or hyphen stays at the end of this line.
        if(is_break_char(c)) last_break = it.i;
    }
}

void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font, int32_t letter_space,
                      int32_t line_space, int32_t max_width, lv_text_flag_t flag) {
    // Null text or font gives 0 x 0, while an empty string is given the height of one line at the
    // end.
    size_res->x = 0;
    size_res->y = 0;
    if(text == nullptr || font == nullptr) return;
    int32_t lh = font->line_height;
    uint32_t start = 0;
    while(text[start] != '\0') {
        uint32_t len = lv_text_get_next_line(&text[start], font, letter_space, max_width, flag);
        if(len == 0) break;
        size_res->y += lh + line_space;
        size_res->x = LV_MAX(size_res->x, line_width(&text[start], len, font, letter_space, flag & LV_TEXT_FLAG_RECOLOR));
        start += len;
    }
    // A break at the very end opens one more, empty line, which the loop does not reach.
    if(start > 0 && (text[start - 1] == '\n' || text[start - 1] == '\r')) size_res->y += lh + line_space;
    if(size_res->y == 0)
        size_res->y = lh;
    else
        size_res->y -= line_space;
}

// A letter no font has: the outline of its box, one pixel wide.
static void draw_placeholder(const Target& tg, const lv_draw_task_t* t, const lv_font_glyph_dsc_t& g, int32_t x0,
                             int32_t y0, lv_color_t color, lv_opa_t opa) {
    for(int32_t by = 0; by < g.box_h; by++) {
        int32_t y = y0 + by;
        if(y < tg.clip.y1 || y > tg.clip.y2) continue;
        for(int32_t bx = 0; bx < g.box_w; bx++) {
            int32_t x = x0 + bx;
            // Judged on the whole box, so clipping does not draw a false edge where the box is
            // cut.
            bool edge = by == 0 || by == g.box_h - 1 || bx == 0 || bx == g.box_w - 1;
            if(!edge || x < tg.clip.x1 || x > tg.clip.x2) continue;
            blend_px(tg.at(x, y), tg.cf, color, apply_cov(opa, mask_cov(t, x, y)), t->blend_mode);
        }
    }
}

static void draw_glyph(const Target& tg, const lv_draw_task_t* t, const lv_font_glyph_dsc_t& g, int32_t x0, int32_t y0,
                       lv_color_t color, lv_opa_t opa) {
    // Leaves early for letters without a shape, among them control characters no font has.
    if(g.box_w == 0 || g.box_h == 0) return;
    if(g.resolved_font == nullptr) {
        if(g.is_placeholder) draw_placeholder(tg, t, g, x0, y0, color, opa);
        return;
    }
    auto* bits = (const uint8_t*)g.resolved_font->get_glyph_bitmap((lv_font_glyph_dsc_t*)&g, nullptr);
    if(bits == nullptr) return;
    for(int32_t by = 0; by < g.box_h; by++) {
        int32_t y = y0 + by;
        if(y < tg.clip.y1 || y > tg.clip.y2) continue;
        for(int32_t bx = 0; bx < g.box_w; bx++) {
            int32_t x = x0 + bx;
            if(x < tg.clip.x1 || x > tg.clip.x2) continue;
            // Rows follow each other without padding to a byte: with box_w = 5, column 2 of row 1
            // is bit 7, the lowest bit of byte 0.
            uint32_t bit = (uint32_t)(by * g.box_w + bx);
            if(!((bits[bit >> 3] >> (7 - (bit & 7))) & 1)) continue;
            blend_px(tg.at(x, y), tg.cf, color, apply_cov(opa, mask_cov(t, x, y)), t->blend_mode);
        }
    }
}

// Breaks lines with the same function lv_text_get_size uses, so a text measured for this width
// gets the same lines here.
static void exec_label(lv_draw_task_t* t, lv_layer_t* layer) {
    const lv_draw_label_dsc_t& d = t->dsc.label;
    Target tg;
    if(!target_init(tg, layer, t, t->area)) return;
    const lv_font_t* font = d.font;
    int32_t w = lv_area_get_width(&t->area);
    bool recolor = d.flag & LV_TEXT_FLAG_RECOLOR;
    int32_t y = t->area.y1 + d.ofs_y;
    uint32_t start = 0;
    // Lines above the clip are still walked, as each line's start depends on the one before; those
    // below it end the loop.
    while(d.text[start] != '\0' && y <= tg.clip.y2) {
        uint32_t len = lv_text_get_next_line(&d.text[start], font, d.letter_space, w, d.flag);
        if(len == 0) break;
        // Trailing spaces are left out, so they do not shift centred or right-aligned text.
        int32_t lw = line_width(&d.text[start], len, font, d.letter_space, recolor);
        int32_t x = t->area.x1 + d.ofs_x;
        if(d.align == LV_TEXT_ALIGN_CENTER)
            x += (w - lw) / 2;
        else if(d.align == LV_TEXT_ALIGN_RIGHT)
            x += w - lw;
        TextIter it{&d.text[start], 0, len, recolor};
        uint32_t c = it.next();
        while(c) {
            bool colored = it.in_color;
            // Read after next(), which has just handled any command in front of this letter.
            lv_color_t col = colored ? it.color : d.color;
            uint32_t n = it.peek();
            if(c != '\n' && c != '\r') {
                lv_font_glyph_dsc_t g;
                lv_font_get_glyph_dsc(font, &g, c, n);
                // Glyphs sit on the base line of the label's font, counted from the line's bottom.
                int32_t gy = y + (font->line_height - font->base_line) - g.box_h - g.ofs_y;
                draw_glyph(tg, t, g, x + g.ofs_x, gy, col, d.opa);
                // ofs_x shifts the drawn shape only; the pen moves by the advance, as in
                // text_width.
                x += g.adv_w + d.letter_space;
            }
            c = n ? it.next() : 0;
        }
        y += font->line_height + d.line_space;
        start += len;
    }
}

// Called by render_thread for each task in queue order. It draws into the layer's buffer and
// leaves freeing the task to lv_draw_layer_wait.
void lv_draw_task_execute(lv_draw_task_t* t, lv_layer_t* layer) {
    switch(t->type) {
        case LV_DRAW_TASK_FILL: exec_fill(t, layer); break;
        case LV_DRAW_TASK_BORDER: exec_border(t, layer); break;
        case LV_DRAW_TASK_IMAGE: exec_image(t, layer); break;
        case LV_DRAW_TASK_LABEL: exec_label(t, layer); break;
    }
}
