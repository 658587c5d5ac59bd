/* The power test: a menu to switch the device off or reboot it, a screen with the charger's
 * state, the battery and USB figures refreshed every 500 ms, and under it (Ok) the whole front
 * display white at full brightness for measuring the largest load. Back goes up a level and
 * ends the application from the menu. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t power_test_app(void* arg);

#ifdef __cplusplus
}
#endif
