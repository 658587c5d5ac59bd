#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "Ble PER Test": sets up and runs the coprocessor's BLE packet error rate test and shows its
 * counters. Leaving it restarts the device. */
int32_t ble_per_test_app(void* arg);

typedef enum : uint8_t {
    BLEPerCliSettingsModeTx = 0,
    BLEPerCliSettingsModeRx = 1,
} BLEPerCliSettingsMode;

typedef struct {
    uint8_t mode_work;
    uint8_t mode;
    uint8_t channel;
    uint8_t rate;
    uint8_t payload_len;
    uint8_t payload_type;
    uint8_t hopping;
    uint8_t tx_power;
} BlePerCliSettings;

typedef struct BlePerTest BlePerTest;

/* The command bridge, one at a time, on the application thread. */
bool ble_per_cli_init(BlePerTest* app);
void ble_per_cli_start(const BlePerCliSettings* settings);
void ble_per_cli_stop(void);
void ble_per_cli_deinit(void);
bool ble_per_cli_is_running(void);
/* The block of command lines for the settings, into text (false when it does not fit). */
bool ble_per_cli_settings_block(const BlePerCliSettings* settings, char* text, size_t size);

#ifdef __cplusplus
}
#endif
