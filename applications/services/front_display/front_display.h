#pragma once

#include <stdint.h>

#include "toolbox/setting_save.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FRONT_DISPLAY "front_display"

typedef struct FrontDisplaySrv FrontDisplaySrv;

int32_t front_display_srv(void* context);
/* A 72x16 frame of B, G, R pixels (3456 bytes); returns once the service has copied it. */
void front_display_draw(FrontDisplaySrv* front, const uint8_t* frame_buffer);
/* 0..100 percent, or 255 for automatic from the light level; does not wait. The ticket is for
 * front_display_wait_brightness_saved. */
uint32_t front_display_set_brightness(FrontDisplaySrv* front, uint8_t brightness);
/* Waits up to timeout_ms until the setting of that ticket is saved. */
SettingSaveResult front_display_wait_brightness_saved(FrontDisplaySrv* front, uint32_t ticket, uint32_t timeout_ms);
/* Called on the service's thread after each save of the setting (one callback; NULL removes it). */
void front_display_on_brightness_saved(FrontDisplaySrv* front, SettingSaveCallback callback, void* context);
uint8_t front_display_get_brightness_setting(FrontDisplaySrv* front);
/* 0..100 percent shown in place of the setting, which stays as stored, until released; does not
 * wait. */
void front_display_hold_brightness(FrontDisplaySrv* front, uint8_t brightness);
void front_display_release_brightness(FrontDisplaySrv* front);
uint8_t front_display_get_brightness(uint8_t override, uint8_t sensor_level);

#ifdef __cplusplus
}
#endif
