/* The back display test: one of 13 patterns at one of 16 grey levels over the whole back display
 * (status bar included), redrawn every 16 ms; the front names the level and the pattern. Up and
 * Down change the level, Ok and Start the pattern, Back ends it. */
#pragma once

#include <stdint.h>

#include "canvas.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    BackDisplayTestPatternFill = 0,
    BackDisplayTestPatternFillInverted,
    BackDisplayTestPatternCheckerboard,
    BackDisplayTestPatternGradientHorizontal,
    BackDisplayTestPatternGradientVertical,
    BackDisplayTestPatternGradientReverseHorizontal,
    BackDisplayTestPatternGradientReverseVertical,
    BackDisplayTestPatternRand10,
    BackDisplayTestPatternRand10Grayscale,
    BackDisplayTestPatternRandLines,
    BackDisplayTestPatternRandSquares,
    BackDisplayTestPatternTearingVertical,
    BackDisplayTestPatternTearingHorizontal,
    BackDisplayTestPatternMax,
} BackDisplayTestPattern;

/* Level 0 is white (named "15"), level 15 black (named "0"). */
typedef enum : uint8_t {
    BackDisplayTestColor15 = 0,
    BackDisplayTestColor0 = 15,
    BackDisplayTestColorMax = 16,
} BackDisplayTestColor;

int32_t back_display_test(void* args);

/* A pattern or level out of range is fatal. */
void back_display_test_canvas_update(Canvas* canvas, BackDisplayTestPattern pattern, uint8_t level);
const char* back_display_test_pattern_to_string(BackDisplayTestPattern pattern);

#ifdef __cplusplus
}
#endif
