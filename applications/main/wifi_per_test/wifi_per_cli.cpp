// The Wi-Fi test's bridge: built for one run and taken down by its stop.
#include <cstdio>

#include "radio_test_cli.h"
#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "wifi_per_test.h"

// Keeps one bridge to the radio test program in a global: the start allocates it, launches the
// program and sends the settings as one block, and the stop sends the closing words and frees it.
// A start that fails midway leaves the bridge allocated, so the stop must follow before another
// start can succeed.
#define TAG "WifiPerCli"

namespace {

constexpr uint32_t wifi_per_cli_start_timeout_ms = 5000;
constexpr uint32_t wifi_per_cli_stop_settle_ms = 1000;
constexpr uint32_t wifi_per_cli_exit_settle_ms = 500;

RadioTestCli* wifi_per_cli_instance = nullptr;

void wifi_per_cli_update(void* app, int32_t tx_dones, int32_t crc_fail_cnt, int32_t crc_pass_cnt, int32_t rssi) {
    wifi_per_test_update(static_cast<WifiPerTest*>(app), tx_dones, crc_fail_cnt, crc_pass_cnt, rssi);
}

const RadioTestCliConfig wifi_per_cli_config = {TAG, "WiFi_CLI_Worker", "WiFi_CLI_event_loop", wifi_per_cli_update};

} // namespace

bool wifi_per_cli_settings_block(const WifiPerCliSettings* settings, char* text, size_t size) {
    tavo_check(settings && text && settings->mode_work && settings->rate);
    if(settings->mode != 0 && settings->mode != 1) tavo_crash("Invalid mode");
    // Mode 0 with power 127, rate 6, channel 1 and burst gives set_power 127, set_rate 6,
    // set_channel 1, set_mode burst and tx_start; mode 1 ends with rx 1000 instead.
    const int n = snprintf(text, size, "set_power %d\r\nset_rate %s\r\nset_channel %d\r\nset_mode %s\r\n%s\r\n",
                           settings->tx_power, settings->rate, settings->channel, settings->mode_work,
                           settings->mode == 0 ? "tx_start" : "rx 1000");
    // snprintf returns the length it wanted, so a result equal to size already means a cut text:
    // the terminator needs one byte too.
    return n > 0 && size_t(n) < size;
}

bool wifi_per_cli_start(WifiPerTest* app, const WifiPerCliSettings* settings) {
    if(wifi_per_cli_instance) return false;
    wifi_per_cli_instance = radio_test_cli_alloc(&wifi_per_cli_config, app);
    radio_test_cli_show_stats(wifi_per_cli_instance);
    if(!radio_test_cli_start_program(wifi_per_cli_instance, "wifi_rf_test", wifi_per_cli_start_timeout_ms)) {
        return false;
    }
    // The longest menu choices (802.11b_5.5, continuous, channel 14, power 127) need 84 characters
    // and the terminator.
    char block[160];
    tavo_check(wifi_per_cli_settings_block(settings, block, sizeof block));
    return radio_test_cli_data_tx(wifi_per_cli_instance, block);
}

void wifi_per_cli_stop(void) {
    if(!wifi_per_cli_instance) return;
    radio_test_cli_send_word(wifi_per_cli_instance, "tx_stop");
    tavo_delay_ms(wifi_per_cli_stop_settle_ms);
    radio_test_cli_send_word(wifi_per_cli_instance, "exit");
    tavo_delay_ms(wifi_per_cli_exit_settle_ms);
    TAVO_LOG_D(TAG, "End APP");
    radio_test_cli_free(wifi_per_cli_instance);
    wifi_per_cli_instance = nullptr;
}
