// The firmware's configuration of the graphics layer.
#pragma once

#define LV_OS_CUSTOM_INCLUDE "lv_os_tavo.h"
#define LV_ASSERT_HANDLER_INCLUDE "tavo_crash.h"
#define LV_ASSERT_HANDLER tavo_crash("LVGL Assert");
#define LV_DEF_REFR_PERIOD 16
#define LV_LOG_LEVEL LV_LOG_LEVEL_WARN
#define LV_FONT_DEFAULT (&lv_font_tiny5_8)
#define LV_FONT_CUSTOM_DECLARE LV_FONT_DECLARE(lv_font_tiny5_8)
// Paths without a drive letter go to the card through the storage service.
#define LV_FS_DEFAULT_DRIVE_LETTER 'C'
#define LV_DRAW_THREAD_STACK_SIZE 4096
#define LV_DRAW_THREAD_PRIO LV_THREAD_PRIO_HIGH
#define LV_LABEL_DEFAULT_TEXT ""
#define LV_IMAGE_DECODE_MAX_BYTES (64 * 1024)
