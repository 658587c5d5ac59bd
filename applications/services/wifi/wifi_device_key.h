#pragma once

/* The device's own AES-256 key: random, made on first use and programmed once into the flash's
 * key page, so it never lies on the card. It protects the Wi-Fi passphrase and the coprocessor's
 * user-data backup. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WIFI_DEVICE_KEY_SIZE 32

/* False when the key page holds something else or the key cannot be made. */
bool wifi_device_key(uint8_t key[WIFI_DEVICE_KEY_SIZE]);

#ifdef __cplusplus
}
#endif
