/* A drawing surface with its own RGB888 buffer: pixels and lines straight into the buffer,
 * rectangles through an LVGL layer inside draw sections. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "toolbox/color.h"
#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Canvas Canvas;

Canvas* canvas_alloc(Widget* parent, uint32_t width, uint32_t height);
void canvas_free(Canvas* canvas);
Widget* canvas_get_base(Canvas* canvas);
/* Sections nest; the outermost end draws what was queued, or invalidates the canvas. */
void canvas_draw_begin(Canvas* canvas);
void canvas_draw_end(Canvas* canvas);
/* Zeroes the whole buffer. */
void canvas_clear(Canvas* canvas);
void canvas_set_fill_color(Canvas* canvas, Color color);
void canvas_set_line_color(Canvas* canvas, Color color);
void canvas_set_line_width(Canvas* canvas, int32_t width);
void canvas_fill(Canvas* canvas);
/* Outside the buffer nothing happens; nothing is invalidated. */
void canvas_draw_pixel(Canvas* canvas, int32_t x, int32_t y, Color color);
/* One pixel wide, in the line colour (Bresenham), through canvas_draw_pixel. */
void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
/* Only inside a draw section: border in the line colour and width, and with `fill` a background
 * in the fill colour. */
void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, bool fill);

#ifdef __cplusplus
}
#endif
