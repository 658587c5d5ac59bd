// The BLE test's bridge: one at a time, kept from the first start until the application ends.
#include <cstdio>

#include "ble_per_test_i.h"
#include "radio_test_cli.h"
#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_log.h"

// Turns the BLE test's settings into command lines for the coprocessor's test program and passes
// its counters back to the application. Init creates the bridge and starts the program, start and
// stop may then repeat, and deinit ends the program and frees the bridge. The single instance
// pointer is the shared state: while it is null, start, stop and deinit do nothing.
#define TAG "BlePerCli"

namespace {

constexpr uint32_t ble_per_cli_start_timeout_ms = 5000;
constexpr uint32_t ble_per_cli_settle_ms = 500;

RadioTestCli* ble_per_cli_instance = nullptr;

void ble_per_cli_update(void* app, int32_t tx_dones, int32_t crc_fail_cnt, int32_t crc_pass_cnt, int32_t rssi) {
    ble_per_test_update(static_cast<BlePerTest*>(app), tx_dones, crc_fail_cnt, crc_pass_cnt, rssi);
}

const RadioTestCliConfig ble_per_cli_config = {TAG, "BLE_CLI_Worker", "BLE_CLI_event_loop", ble_per_cli_update};

} // namespace

bool ble_per_cli_settings_block(const BlePerCliSettings* settings, char* text, size_t size) {
    tavo_check(settings && text);
    if(settings->mode != BLEPerCliSettingsModeTx && settings->mode != BLEPerCliSettingsModeRx) {
        tavo_crash("Invalid mode");
    }
    // The "mode" line carries mode_work, while the closing "tx" or "rx" comes from mode. snprintf
    // returns the length without the ending zero, so a result equal to size already means the text
    // was cut.
    const int n = snprintf(text, size,
                           "channel %d\r\nphy_rate %d\r\npayload_len %d\r\npayload_type %d\r\nmode %d\r\n"
                           "hopping %d\r\ntx_power %d\r\n%s\r\n",
                           settings->channel, settings->rate, settings->payload_len, settings->payload_type,
                           settings->mode_work, settings->hopping, settings->tx_power,
                           settings->mode == BLEPerCliSettingsModeTx ? "tx" : "rx");
    return n > 0 && size_t(n) < size;
}

bool ble_per_cli_init(BlePerTest* app) {
    if(ble_per_cli_instance) return false;
    ble_per_cli_instance = radio_test_cli_alloc(&ble_per_cli_config, app);
    // A failed start leaves the instance set, so ble_per_cli_is_running stays true until the
    // caller runs ble_per_cli_deinit.
    return radio_test_cli_start_program(ble_per_cli_instance, "ble_per_test", ble_per_cli_start_timeout_ms);
}

void ble_per_cli_start(const BlePerCliSettings* settings) {
    if(!ble_per_cli_instance) return;
    radio_test_cli_reset_stats(ble_per_cli_instance);
    char block[192];
    // With every value at three digits the block has 103 characters, so 192 bytes hold it.
    tavo_check(ble_per_cli_settings_block(settings, block, sizeof block));
    radio_test_cli_data_tx(ble_per_cli_instance, block);
    radio_test_cli_show_stats(ble_per_cli_instance);
}

void ble_per_cli_stop(void) {
    if(!ble_per_cli_instance) return;
    radio_test_cli_send_word(ble_per_cli_instance, "stop");
    // Blocks the caller for half a second after the word is sent.
    tavo_delay_ms(ble_per_cli_settle_ms);
}

void ble_per_cli_deinit(void) {
    if(!ble_per_cli_instance) return;
    radio_test_cli_send_word(ble_per_cli_instance, "exit");
    tavo_delay_ms(ble_per_cli_settle_ms);
    TAVO_LOG_D(TAG, "End APP");
    radio_test_cli_free(ble_per_cli_instance);
    // Makes later calls do nothing and lets ble_per_cli_init create a new bridge.
    ble_per_cli_instance = nullptr;
}

bool ble_per_cli_is_running(void) {
    return ble_per_cli_instance != nullptr;
}
