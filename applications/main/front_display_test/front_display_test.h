/* The front display test: one of 14 patterns in one of 7 colours on the 72x16 LED matrix,
 * redrawn every 16 ms; the back tells the keys and names both. Up and Down change the colour,
 * Ok and Start the pattern, a long Start switches the matrix's supply off and the next one on
 * again, Back ends it. The supply is on again whenever the test ends. */
#pragma once

#include <stdint.h>

#include "canvas.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    FrontDisplayTestPatternChess = 0,
    FrontDisplayTestPatternLinesHorizontal,
    FrontDisplayTestPatternLinesVertical,
    FrontDisplayTestPatternFullFill,
    FrontDisplayTestPatternRectangulars,
    FrontDisplayTestPatternCross,
    FrontDisplayTestPatternFrame,
    FrontDisplayTestPatternGradientFull,
    FrontDisplayTestPatternGradientLow,
    FrontDisplayTestPatternAnimFill,
    FrontDisplayTestPatternAnimHalfFill,
    FrontDisplayTestPatternAnimFill10Noise,
    FrontDisplayTestPatternAnimFill25Noise,
    FrontDisplayTestPatternAnimFill50Noise,
    FrontDisplayTestPatternNum,
} FrontDisplayTestPattern;

typedef enum : uint8_t {
    FrontDisplayTestColorRed = 0,
    FrontDisplayTestColorGreen,
    FrontDisplayTestColorBlue,
    FrontDisplayTestColorYellow,
    FrontDisplayTestColorCian,
    FrontDisplayTestColorPurple,
    FrontDisplayTestColorWhite,
    FrontDisplayTestColorNum,
} FrontDisplayTestColor;

int32_t front_display_test_app(void* args);

/* A null canvas, or a pattern or colour out of range, is fatal. */
void front_display_test_set(Canvas* canvas, FrontDisplayTestPattern pattern, FrontDisplayTestColor color);
const char* front_display_get_pattern_str(FrontDisplayTestPattern pattern);
const char* front_display_get_color_str(FrontDisplayTestColor color);

#ifdef __cplusplus
}
#endif
