/* A text widget that owns its text (the LVGL label shows the string without copying). */
#pragma once

#include <stdint.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Label Label;

typedef enum {
    TextAlignAuto = 0,
    TextAlignLeft = 1,
    TextAlignCenter = 2,
    TextAlignRight = 3,
} TextAlign;

extern const lv_obj_class_t label_class;

Label* label_alloc(Widget* parent);
void label_free(Label* label);
Widget* label_get_base(Label* label);
void label_set_text(Label* label, const char* text);
void label_set_text_fmt(Label* label, const char* format, ...) __attribute__((format(printf, 2, 3)));
void label_set_line_spacing(Label* label, int32_t spacing);
void label_set_text_align(Label* label, TextAlign align);

#ifdef __cplusplus
}
#endif
