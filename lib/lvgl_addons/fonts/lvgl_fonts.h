// The firmware's bitmap fonts (1 bit a pixel, LVGL's built-in text format).
#pragma once

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

LV_FONT_DECLARE(lv_font_tiny_6)
LV_FONT_DECLARE(lv_font_tiny5_8)
LV_FONT_DECLARE(lv_font_cubic_12)
LV_FONT_DECLARE(lv_font_ark_regular_10)
LV_FONT_DECLARE(lv_font_ark_regular_20)
LV_FONT_DECLARE(lv_font_ark_numerals_regular_10)
LV_FONT_DECLARE(lv_font_ark_numerals_condensed_10)
LV_FONT_DECLARE(lv_font_ark_numerals_small_10)
LV_FONT_DECLARE(lv_font_somybmp_7)

#ifdef __cplusplus
}
#endif
