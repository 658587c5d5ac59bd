#pragma once

#include <stdint.h>

#include "toolbox/setting_save.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BACK_DISPLAY "back_display"
#define BACK_DISPLAY_WIDTH 160
#define BACK_DISPLAY_HEIGHT 80

typedef struct BackDisplaySrv BackDisplaySrv;

int32_t back_display_srv(void* context);
/* A 160x80 8-bit grey frame (12800 bytes). */
void back_display_draw(BackDisplaySrv* back, const uint8_t* data);
/* 0..100, or 255 for automatic from the light level; does not wait for the save. The ticket is
 * for back_display_wait_brightness_saved. */
uint32_t back_display_set_brightness(BackDisplaySrv* back, uint8_t brightness);
/* Waits up to timeout_ms until the setting of that ticket is saved. */
SettingSaveResult back_display_wait_brightness_saved(BackDisplaySrv* back, uint32_t ticket, uint32_t timeout_ms);
/* Called on the service's thread after each save of the setting (one callback; NULL removes it). */
void back_display_on_brightness_saved(BackDisplaySrv* back, SettingSaveCallback callback, void* context);
uint8_t back_display_get_brightness(BackDisplaySrv* back);
uint16_t back_display_get_width(void);
uint16_t back_display_get_height(void);

/* Packing and contrast, shared with tests. */
void buffer_l8_to_l4(uint8_t* out, const uint8_t* in);
uint8_t back_display_contrast_manual(uint8_t setting);
uint8_t back_display_contrast_auto(uint8_t light_level);

#ifdef __cplusplus
}
#endif
