// Configuration of the graphics layer for host tests, tools and benchmarks. A build that links the
// firmware's fonts (LV_HOST_FIRMWARE_FONTS) takes the firmware's default font, lv_font_tiny5_8;
// the others take the hand-drawn lv_font_test_8 that the layer's own tests measure.
#pragma once

#define LV_OS_CUSTOM_INCLUDE "lv_os_host.h"
#define LV_DEF_REFR_PERIOD 16
#define LV_LOG_LEVEL LV_LOG_LEVEL_WARN
#define LV_ASSERT_HANDLER lv_host_assert_failed();
#ifdef LV_HOST_FIRMWARE_FONTS
#define LV_FONT_DEFAULT (&lv_font_tiny5_8)
#define LV_FONT_CUSTOM_DECLARE LV_FONT_DECLARE(lv_font_tiny5_8)
#else
#define LV_FONT_DEFAULT (&lv_font_test_8)
#define LV_FONT_CUSTOM_DECLARE LV_FONT_DECLARE(lv_font_test_8)
#endif
#define LV_FS_DEFAULT_DRIVE_LETTER 'C'
#define LV_DRAW_THREAD_STACK_SIZE 4096
#define LV_DRAW_THREAD_PRIO LV_THREAD_PRIO_HIGH
#define LV_LABEL_DEFAULT_TEXT ""
#define LV_IMAGE_DECODE_MAX_BYTES (64 * 1024)
