/*
 * Wraps an LVGL canvas around an RGB888 buffer that the widget owns, and draws into it by two
 * routes. Pixels and lines are written into the buffer at once, while rectangles become LVGL draw
 * tasks on a layer that is set up by the outermost canvas_draw_begin and finished by its matching
 * canvas_draw_end. Direct pixel writes mark nothing for redraw, so they need a section end, a
 * clear or another invalidation to show. Colours and line width are kept in the widget and read at
 * each drawing call.
 */
#include "canvas.h"

#include <cstdlib>
#include <cstring>

#include "module_class.h"

struct Canvas {
    Widget base;
    lv_obj_t* canvas;
    // Created in canvas_alloc, since the constructor does not know the size, and destroyed by the
    // destructor.
    lv_draw_buf_t* draw_buf;
    Color fill_color;
    Color line_color;
    // Used for rectangle borders only.
    int32_t line_width;
    uint8_t fill_opacity;
    uint8_t line_opacity;
    lv_layer_t layer;
    // Depth of open draw sections; the layer may be drawn on only while this is above zero.
    uint32_t draw_nested;
};

namespace {

constexpr Color white = {0xFF, 0xFF, 0xFF};

// The members of lv_color_t run blue, green, red, hence the reversed order.
lv_color_t lv_color_of(Color color) {
    return lv_color_t{color.b, color.g, color.r};
}

void canvas_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    Canvas* canvas = reinterpret_cast<Canvas*>(obj);
    canvas->canvas = lv_canvas_create(obj);
    canvas->fill_color = white;
    canvas->line_color = white;
    canvas->line_width = 1;
    canvas->fill_opacity = LV_OPA_COVER;
    canvas->line_opacity = LV_OPA_COVER;
}

void canvas_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    // The LVGL canvas, a child, is already gone with its parent.
    lv_draw_buf_destroy(reinterpret_cast<Canvas*>(obj)->draw_buf);
}

const lv_obj_class_t canvas_class = module_class("widget-canvas", sizeof(Canvas), LV_SIZE_CONTENT, LV_SIZE_CONTENT,
                                                 canvas_constructor, canvas_destructor);

Canvas* canvas_of(Canvas* canvas) {
    tavo_check(canvas);
    return canvas;
}

}  // namespace

Canvas* canvas_alloc(Widget* parent, uint32_t width, uint32_t height) {
    tavo_check(parent && width > 0 && height > 0);
    Canvas* canvas = module_create<Canvas>(&canvas_class, parent);
    canvas->draw_buf = lv_draw_buf_create(width, height, LV_COLOR_FORMAT_RGB888, 0);
    tavo_check(canvas->draw_buf);
    lv_canvas_set_draw_buf(canvas->canvas, canvas->draw_buf);
    return canvas;
}

void canvas_free(Canvas* canvas) {
    lv_obj_delete(module_obj(canvas));
}

Widget* canvas_get_base(Canvas* canvas) {
    return &canvas_of(canvas)->base;
}

void canvas_draw_begin(Canvas* canvas) {
    if(canvas_of(canvas)->draw_nested++ == 0) lv_canvas_init_layer(canvas->canvas, &canvas->layer);
}

void canvas_draw_end(Canvas* canvas) {
    tavo_check(canvas_of(canvas)->draw_nested > 0);
    if(--canvas->draw_nested > 0) return;
    // With no task queued there is nothing to render, but pixels written directly during the
    // section still need the redraw.
    if(canvas->layer.draw_task_head)
        lv_canvas_finish_layer(canvas->canvas, &canvas->layer);
    else
        lv_obj_invalidate(canvas->canvas);
}

void canvas_clear(Canvas* canvas) {
    lv_draw_buf_t* buf = canvas_of(canvas)->draw_buf;
    // The stride, not width times 3, is the true row length: rows may be padded.
    std::memset(buf->data, 0, size_t(buf->header.stride) * buf->header.h);
    lv_obj_invalidate(canvas->canvas);
}

void canvas_set_fill_color(Canvas* canvas, Color color) {
    canvas_of(canvas)->fill_color = color;
}

void canvas_set_line_color(Canvas* canvas, Color color) {
    canvas_of(canvas)->line_color = color;
}

void canvas_set_line_width(Canvas* canvas, int32_t width) {
    canvas_of(canvas)->line_width = width;
}

void canvas_fill(Canvas* canvas) {
    lv_canvas_fill_bg(canvas_of(canvas)->canvas, lv_color_of(canvas->fill_color), canvas->fill_opacity);
}

void canvas_draw_pixel(Canvas* canvas, int32_t x, int32_t y, Color color) {
    // Bounds are the buffer's own, whatever size the widget has been given since.
    const lv_draw_buf_t* buf = canvas_of(canvas)->draw_buf;
    if(x < 0 || y < 0 || x >= int32_t(buf->header.w) || y >= int32_t(buf->header.h)) return;
    uint8_t* px = buf->data + size_t(y) * buf->header.stride + size_t(x) * 3;
    px[0] = color.b;
    px[1] = color.g;
    px[2] = color.r;
}

void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    const Color color = canvas_of(canvas)->line_color;
    const int32_t dx = std::abs(x2 - x1), dy = std::abs(y2 - y1);
    const int32_t sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    // Bresenham's error term. From (0,0) to (3,1), dx is 3, dy is 1 and err starts at 2; the loop
    // plots (0,0), (1,0), (2,1) and (3,1). Both tests use the same e, so one pass can step in x
    // and y together, which gives diagonals.
    int32_t err = dx - dy;
    for(int32_t x = x1, y = y1;;) {
        canvas_draw_pixel(canvas, x, y, color);
        if(x == x2 && y == y2) break;
        const int32_t e = 2 * err;
        if(e > -dy) {
            err -= dy;
            x += sx;
        }
        if(e < dx) {
            err += dx;
            y += sy;
        }
    }
}

void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, bool fill) {
    // Outside a section the layer is not set up to take draw tasks.
    tavo_check(canvas_of(canvas)->draw_nested > 0);
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.radius = 0;
    dsc.border_color = lv_color_of(canvas->line_color);
    dsc.border_width = canvas->line_width;
    dsc.border_opa = canvas->line_opacity;
    dsc.border_side = LV_BORDER_SIDE_FULL;
    dsc.bg_opa = fill ? canvas->fill_opacity : lv_opa_t(LV_OPA_TRANSP);
    dsc.bg_color = lv_color_of(canvas->fill_color);
    // LVGL areas include both corners, hence the -1: x 2 with width 4 covers columns 2 to 5.
    const lv_area_t area{x, y, x + width - 1, y + height - 1};
    lv_draw_rect(&canvas->layer, &dsc, &area);
}
