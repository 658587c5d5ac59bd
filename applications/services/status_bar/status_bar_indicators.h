/* The status bar's indicators: widgets 100 % wide and as high as their icons, each showing its
 * icon from the card's "/ext/apps_assets/status_bar/images/", read once and kept (an icon that
 * cannot be read shows nothing). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BleStatusIndicator BleStatusIndicator;
typedef struct WifiStatusIndicator WifiStatusIndicator;
typedef struct AudioStatusIndicator AudioStatusIndicator;
typedef struct UsbStatusIndicator UsbStatusIndicator;
typedef struct BatteryStatusIndicator BatteryStatusIndicator;

BleStatusIndicator* ble_status_indicator_alloc(Widget* parent);
WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent);
AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent);
UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent);
BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent);

/* Above 0 the sound-on icon, else the sound-off icon. */
void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume);
/* Hidden while USB is not connected. */
void usb_status_indicator_set_connection_state(UsbStatusIndicator* indicator, bool connected);
/* The bar and the "%u" label; a charge above 100 shows 100. */
void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* indicator, uint8_t charge);
void battery_status_indicator_set_charging_state(BatteryStatusIndicator* indicator, bool charging);
/* In error the bar gives way to the error icon. */
void battery_status_indicator_set_error_state(BatteryStatusIndicator* indicator, bool error);
Widget* battery_status_indicator_get_base(BatteryStatusIndicator* indicator);

#ifdef __cplusplus
}
#endif
