/*
 * Keeps a still copy of a display's pixels on a canvas, and also builds a card with an icon beside
 * a title. For the still, the constructor sizes a buffer after the display's active draw buffer,
 * snap_image_set_effect stores strengths, and snap_image_capture_display copies the pixels and
 * then works on that copy. Strengths therefore have to be set before the capture they are meant
 * for.
 */
#include "snap_image.h"

#include <cstdlib>
#include <cstring>

#include "module_class.h"

struct SnapImage {
    Widget base;
    lv_obj_t* canvas;
    uint8_t* canvas_buf;
    // Indexed by SnapImageEffect. LVGL zeroes the object's memory, so each effect starts switched
    // off.
    uint8_t effect_strength[SnapImageEffectCount];
};

struct AppTitleCard {
    Widget base;
    lv_obj_t* image;
    lv_obj_t* label;
};

namespace {

constexpr uint8_t blur_pass_strength = 127;

void snap_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    SnapImage* snap = reinterpret_cast<SnapImage*>(obj);
    lv_draw_buf_t* display_buf = lv_display_get_buf_active(lv_obj_get_display(obj));
    // Allocated once, with the size and format the active buffer has now; captures reuse it. It
    // starts zeroed, so the canvas has defined pixels before the first capture.
    snap->canvas_buf = static_cast<uint8_t*>(calloc(1, display_buf->data_size));
    snap->canvas = lv_canvas_create(obj);
    lv_canvas_set_buffer(snap->canvas, snap->canvas_buf, display_buf->header.w, display_buf->header.h,
                         lv_color_format_t(display_buf->header.cf));
}

void snap_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    free(reinterpret_cast<SnapImage*>(obj)->canvas_buf);
}

const lv_obj_class_t snap_image_class =
    module_class("widget-snap-image", sizeof(SnapImage), LV_SIZE_CONTENT, LV_SIZE_CONTENT, snap_constructor,
                 snap_destructor);

void card_constructor(const lv_obj_class_t*, lv_obj_t* obj);

const lv_obj_class_t app_title_card_class =
    module_class("widget-app-title-card", sizeof(AppTitleCard), LV_PCT(100), LV_PCT(100), card_constructor);

// Built by a lambda so that the object can stay const while its base is switched from the widget
// class to the LVGL label.
const lv_obj_class_t app_title_card_label_class = [] {
    lv_obj_class_t c = module_class("app-title-card-label", sizeof(lv_label_t), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    c.base_class = &lv_label_class;
    return c;
}();

void card_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    AppTitleCard* card = reinterpret_cast<AppTitleCard*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    card->image = lv_image_create(obj);
    card->label = lv_obj_class_create_obj(&app_title_card_label_class, obj);
    lv_obj_class_init_obj(card->label);
    lv_obj_set_style_text_color(card->label, lv_color_hex(0xFFFFFF), LV_PART_MAIN);
}

// One pass: each channel the sum of its 3x3 neighbourhood inside the buffer, divided by 9, so
// the edges come out darker.
void box_blur(uint8_t* px, const lv_image_header_t& h) {
    const size_t size = size_t(h.stride) * h.h;
    // The sums must read the untouched pixels; working in place would mix neighbours that are
    // already blurred into the later ones.
    uint8_t* copy = static_cast<uint8_t*>(malloc(size));
    std::memcpy(copy, px, size);
    for(int32_t y = 0; y < int32_t(h.h); y++)
        for(int32_t x = 0; x < int32_t(h.w); x++)
            for(int c = 0; c < 3; c++) {
                uint32_t sum = 0;
                for(int32_t ny = y - 1; ny <= y + 1; ny++)
                    for(int32_t nx = x - 1; nx <= x + 1; nx++)
                        if(nx >= 0 && ny >= 0 && nx < int32_t(h.w) && ny < int32_t(h.h))
                            sum += copy[size_t(ny) * h.stride + size_t(nx) * 3 + size_t(c)];
                // Dividing by 9 even where fewer neighbours exist causes the dark rim: in an
                // all-white picture an inner channel stays 255, one on an edge gets 6 * 255 / 9 =
                // 170 and one in a corner 4 * 255 / 9 = 113.
                px[size_t(y) * h.stride + size_t(x) * 3 + size_t(c)] = uint8_t(sum / 9);
            }
    free(copy);
}

void dim(uint8_t* px, const lv_image_header_t& h, uint8_t level) {
    for(uint32_t y = 0; y < h.h; y++)
        for(uint32_t x = 0; x < h.w; x++) {
            uint8_t* p = px + size_t(y) * h.stride + size_t(x) * 3;
            // The bytes lie in the order blue, green, red, as in lv_color_t. Darkening mixes in
            // black: level 127 takes a channel of 200 to about 100, and level 255 gives black.
            const lv_color_t c = lv_color_darken(lv_color_t{p[0], p[1], p[2]}, level);
            p[0] = c.blue;
            p[1] = c.green;
            p[2] = c.red;
        }
}

}  // namespace

SnapImage* snap_image_alloc(Widget* parent) {
    return module_create<SnapImage>(&snap_image_class, parent);
}

void snap_image_free(SnapImage* snap) {
    lv_obj_delete(module_obj(snap));
}

Widget* snap_image_get_base(SnapImage* snap) {
    tavo_check(snap);
    return &snap->base;
}

void snap_image_set_effect(SnapImage* snap, SnapImageEffect effect, uint8_t strength) {
    tavo_check(snap && effect < SnapImageEffectCount);
    // Only stored; a picture already captured stays as it is until the next capture.
    snap->effect_strength[effect] = strength;
}

// Each capture starts again from the display's pixels, so effects do not build up from one capture
// to the next.
void snap_image_capture_display(SnapImage* snap) {
    tavo_check(snap);
    const lv_draw_buf_t* display_buf = lv_display_get_buf_active(lv_obj_get_display(&snap->base.base));
    std::memcpy(snap->canvas_buf, display_buf->data, display_buf->data_size);
    const uint8_t blur = snap->effect_strength[SnapImageEffectBlur];
    const uint8_t level = snap->effect_strength[SnapImageEffectDim];
    // Both effects step through the pixels 3 bytes at a time, so another format is accepted only
    // with both strengths at 0.
    if(blur || level) tavo_check(display_buf->header.cf == LV_COLOR_FORMAT_RGB888);
    // Whole passes only: strengths 1 to 126 give none, 127 to 253 one, 254 and 255 two.
    for(uint32_t pass = 0; pass < blur / blur_pass_strength; pass++) box_blur(snap->canvas_buf, display_buf->header);
    if(level) dim(snap->canvas_buf, display_buf->header, level);
    // The pixels were written behind LVGL's back, so the canvas has to be marked for redrawing.
    lv_obj_invalidate(snap->canvas);
}

AppTitleCard* app_title_card_alloc(Widget* parent) {
    return module_create<AppTitleCard>(&app_title_card_class, parent);
}

void app_title_card_free(AppTitleCard* card) {
    lv_obj_delete(module_obj(card));
}

void app_title_card_set_image(AppTitleCard* card, const char* path) {
    tavo_check(card && path);
    lv_image_set_src(card->image, path);
}

void app_title_card_set_text(AppTitleCard* card, const char* text) {
    tavo_check(card && text);
    lv_label_set_text(card->label, text);
}
