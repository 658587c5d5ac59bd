#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Solomon SSD1320 controller of the back 160x80 grey-scale OLED, on the back display's SPI
 * handle. A frame is 80 rows of 80 bytes, two 4-bit pixels a byte, the left one in the high
 * nibble. */
#define SSD1320_FRAME_SIZE 6400

void ssd1320_init(void);
void ssd1320_sleep_mode(bool sleep);
void ssd1320_set_contrast(uint8_t contrast);
void ssd1320_draw(const uint8_t frame[SSD1320_FRAME_SIZE]);

#ifdef __cplusplus
}
#endif
