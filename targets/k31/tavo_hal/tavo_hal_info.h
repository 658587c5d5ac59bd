/* Device information: the facts that identify this device and its firmware as key/value pairs,
 * and the MAC address derived from the chip's unique id. */
#pragma once

#include <stdint.h>

#include <toolbox/property.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reports the twelve keys in order through out(key, value, last, context), the key parts
 * joined by separator ('_' or '.'; with '.' no key is both a value and a parent). The
 * last-item flag is false for every key. */
void tavo_hal_info_get(PropertyValueCallback out, char separator, void* context);

void tavo_hal_info_get_api_version(uint16_t* major, uint16_t* minor);

/* The 6-byte MAC address of the USB network (and BLE): a fixed, locally administered prefix
 * and three bytes of the unique id; the static buffer is refreshed on each call. */
const uint8_t* tavo_hal_version_get_ble_mac(void);

#ifdef __cplusplus
}
#endif
