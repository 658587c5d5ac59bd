/* "StatusBarSrv": the 12-pixel column at the right of the back display (its System layer) with
 * the BLE, Wi-Fi, sound, USB and battery indicators, kept current from the power and audio
 * events. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATUS_BAR "status_bar"

typedef struct StatusBar StatusBar;

int32_t status_bar_srv(void* context);

#ifdef __cplusplus
}
#endif
