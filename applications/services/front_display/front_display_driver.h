#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_WIDTH 72
#define FRONT_DISPLAY_HEIGHT 16
#define FRONT_DISPLAY_FRAME_SIZE (FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT * 3)
#define FRONT_DISPLAY_STREAM_SIZE 13824
#define FRONT_DISPLAY_PIXEL_COUNT (FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT)

typedef void (*FrontDisplayCallback)(void* context);

/* The number of LE-high clocks at the end of a word. */
typedef enum {
    LedDriverCmdNone = 0,
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
} LedDriverCommand;

/* Channel value 0..255 to the chips' grey value at `brightness` percent (above 100: 100). */
void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness, float gamma);
/* Stream pixel number to frame pixel number. */
void front_display_index_lut_generate(uint16_t* lut);
/* A 72x16 B, G, R frame into the chips' serial stream. */
void led_driver_encode_buffer(uint8_t* stream, const uint8_t* frame, const uint16_t* gamma_lut,
                              const uint16_t* index_lut);

void front_display_driver_init(uint8_t brightness);
void front_display_driver_deinit(void);
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context);
void front_display_driver_start(void);
void front_display_driver_send_frame(const uint8_t* frame);
void front_display_driver_set_brightness(uint8_t brightness);
/* Frame-sync hooks of the scan (its timer interrupt). */
void front_display_driver_vsync_trig(void);
void front_display_driver_send_buf_start(void);

#ifdef __cplusplus
}
#endif
