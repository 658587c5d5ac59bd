#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "WiFi PER Test": sets up and runs the coprocessor's Wi-Fi transmit test and shows its
 * counters. */
int32_t wifi_per_test_app(void* arg);

typedef struct {
    const char* mode_work; /* sent as it is */
    uint8_t mode;          /* 0 Tx, 1 Rx */
    uint8_t channel;
    const char* rate; /* sent as it is */
    uint8_t tx_power;
} WifiPerCliSettings;

typedef struct WifiPerTest WifiPerTest;

/* The command bridge of one test run, on the application thread. */
bool wifi_per_cli_start(WifiPerTest* app, const WifiPerCliSettings* settings);
void wifi_per_cli_stop(void);
/* The block of command lines for the settings, into text (false when it does not fit). */
bool wifi_per_cli_settings_block(const WifiPerCliSettings* settings, char* text, size_t size);

/* Shows the counters in the status label; called by the bridge's worker. */
void wifi_per_test_update(WifiPerTest* app, int32_t tx_dones, int32_t crc_fail_cnt, int32_t crc_pass_cnt,
                          int32_t rssi);

#ifdef __cplusplus
}
#endif
