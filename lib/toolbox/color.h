#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
} Color;

/* 0xRRGGBB to a Color; a value above 0xFFFFFF is fatal. */
Color color_hex_to_rgb(uint32_t hex);

#ifdef __cplusplus
}
#endif
