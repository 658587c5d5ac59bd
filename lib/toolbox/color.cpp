/*
 * Splits a 24-bit colour into bytes: 0x123456 gives r 0x12, g 0x34, b 0x56.
 */
#include "color.h"

#include <tavo_crash.h>

Color color_hex_to_rgb(uint32_t hex) {
    tavo_check(hex < 0x1000000U);
    return {static_cast<uint8_t>(hex), static_cast<uint8_t>(hex >> 8),
        static_cast<uint8_t>(hex >> 16)};
}
