// Key and item callbacks run on the gui thread: they only store settings and raise the loop's
// event bits; the application thread runs the test.
#include "wifi_per_test.h"

#include <cstdio>
#include <cstdlib>

#include "radio_test_screen.h"
#include "tavo_crash.h"
#include "tavo_log.h"

// Runs a radio test from a settings list and a status screen. The list's callbacks write the
// chosen values into the settings, and the event callback hands these to the bridge when a start
// arrives in the loading state. The bridge then reports its counters through the update function
// until a stop event or the end of the application takes it down. The test state decides which
// events count: a start needs loading, a stop needs running. Changes made during a run reach the
// program only with the next start, since the settings are sent once.
#define TAG "WifiPerTest"

// One object per run of the application, passed as the context of every callback here. The strings
// in the settings are borrowed from the constant tables below and are never freed.
struct WifiPerTest {
    RadioTestScreen screen;
    WifiPerCliSettings settings;
};

namespace {

const char* const wifi_per_test_mode_work_text[] = {"burst", "continuous", "cw", "cw_low", "cw_high"};
const char* const wifi_per_test_mode_text[] = {"Tx", "Rx"};
const char* const wifi_per_test_rate_text[] = {
    "1",    "2",    "5.5",  "11",   "6",    "9",    "12",      "18",        "24",          "36",      "48",     "54",
    "MCS0", "MCS1", "MCS2", "MCS3", "MCS4", "MCS5", "MCS6",    "MCS7",      "MCS7_SG",     "802.11b_1", "802.11b_5.5",
    "802.11g", "802.11n"};
constexpr uint32_t wifi_per_test_rate_default = 4;  // "6"
constexpr uint32_t wifi_per_test_channel_count = 14;
constexpr uint32_t wifi_per_test_power_count = 18;

// Channels 1 to 13 lie 5 MHz apart: 1 gives 2412 and 13 gives 2472. Channel 14 is off that grid,
// at 2484 instead of the 2477 the formula would give.
int32_t wifi_per_test_channel_mhz(int32_t channel) {
    return channel == 14 ? 2484 : 2407 + 5 * channel;
}

// Maps a list position to the value sent: 0 gives 2, 16 gives 18, and the last position, 17, gives
// 127. The power list is filled through this same mapping, so the text shown and the value stored
// agree.
int32_t wifi_per_test_power_of(int32_t index) {
    return index == int32_t(wifi_per_test_power_count - 1) ? 127 : index + 2;
}

// Takes the table by reference, so its length comes from the type and follows any entry added; a
// plain pointer would not compile.
template <size_t N>
uint32_t wifi_per_test_count(const char* const (&)[N]) {
    return N;
}

void wifi_per_test_mode_work_changed(VarItem* item, void* context) {
    WifiPerTest* app = static_cast<WifiPerTest*>(context);
    app->settings.mode_work = wifi_per_test_mode_work_text[var_item_get_value(item)];
    TAVO_LOG_I(TAG, "Mode work set: %s", app->settings.mode_work);
}

void wifi_per_test_mode_changed(VarItem* item, void* context) {
    WifiPerTest* app = static_cast<WifiPerTest*>(context);
    const int32_t index = var_item_get_value(item);
    app->settings.mode = uint8_t(index);
    TAVO_LOG_I(TAG, "Mode set: %s", wifi_per_test_mode_text[index]);
}

// Works from the position in the list, not from the key: position 0 is channel 1. This holds only
// while the list runs from 1 to 14 without gaps.
void wifi_per_test_channel_changed(VarItem* item, void* context) {
    WifiPerTest* app = static_cast<WifiPerTest*>(context);
    const int32_t channel = var_item_get_value(item) + 1;
    app->settings.channel = uint8_t(channel);
    TAVO_LOG_I(TAG, "Channel set: %ld", static_cast<long>(wifi_per_test_channel_mhz(channel)));
    TAVO_LOG_I(TAG, "Channel value: %ld", static_cast<long>(channel));
}

void wifi_per_test_power_changed(VarItem* item, void* context) {
    WifiPerTest* app = static_cast<WifiPerTest*>(context);
    const int32_t index = var_item_get_value(item);
    const int32_t power = wifi_per_test_power_of(index);
    app->settings.tx_power = uint8_t(power);
    if(power == 127) {
        TAVO_LOG_I(TAG, "Power set: %s", "Max Power");
    } else {
        TAVO_LOG_I(TAG, "Power set: %lddBm", static_cast<long>(power));
    }
    TAVO_LOG_I(TAG, "Power value: %ld", static_cast<long>(power));
}

// The text itself becomes the command's argument, so editing an entry of the table changes what is
// sent, not just what is shown.
void wifi_per_test_rate_changed(VarItem* item, void* context) {
    WifiPerTest* app = static_cast<WifiPerTest*>(context);
    app->settings.rate = wifi_per_test_rate_text[var_item_get_value(item)];
    TAVO_LOG_I(TAG, "Rate set: %s", app->settings.rate);
}

// Keeps the texts beside the entries that point at them, so one allocation holds both and one free
// ends both.
struct WifiPerTestChoices {
    char channel_text[wifi_per_test_channel_count][8];
    VarItemKeyValue channel[wifi_per_test_channel_count];
    char power_text[wifi_per_test_power_count][12];
    VarItemKeyValue power[wifi_per_test_power_count];
};

// The lists copy their texts, so the tables live only while the items are made (on the heap:
// the application's stack is small).
void wifi_per_test_fill_list(WifiPerTest* app) {
    WifiPerTestChoices* c = static_cast<WifiPerTestChoices*>(calloc(1, sizeof(WifiPerTestChoices)));
    for(uint32_t i = 0; i < wifi_per_test_channel_count; i++) {
        snprintf(c->channel_text[i], sizeof c->channel_text[i], "%ld",
                 static_cast<long>(wifi_per_test_channel_mhz(int32_t(i) + 1)));
        c->channel[i] = {c->channel_text[i], int32_t(i + 1)};
    }
    // Stops one entry short: positions 0 to 16 read 2dBm to 18dBm, and the last gets its own text
    // below.
    for(uint32_t i = 0; i < wifi_per_test_power_count - 1; i++) {
        snprintf(c->power_text[i], sizeof c->power_text[i], "%lddBm",
                 static_cast<long>(wifi_per_test_power_of(int32_t(i))));
        c->power[i] = {c->power_text[i], wifi_per_test_power_of(int32_t(i))};
    }
    c->power[wifi_per_test_power_count - 1] = {"Max Power", 127};
    const VarItemKeyValue* channels = c->channel;
    const VarItemKeyValue* powers = c->power;

    var_item_list_add_selector(app->screen.var_list, "Mode Work", "", wifi_per_test_mode_work_text,
                               wifi_per_test_count(wifi_per_test_mode_work_text), wifi_per_test_mode_work_changed,
                               app);
    var_item_list_add_selector(app->screen.var_list, "Mode", "", wifi_per_test_mode_text, 2, wifi_per_test_mode_changed,
                               app);
    VarItem* channel = var_item_list_add_selector_key_value(app->screen.var_list, "Channel", "", channels,
                                                            wifi_per_test_channel_count, wifi_per_test_channel_changed,
                                                            app);
    // Selected by key, so the row shown matches the channel already in the settings; power is
    // treated the same way below.
    var_item_set_value_key_value(channel, channels, app->settings.channel);
    VarItem* power = var_item_list_add_selector_key_value(app->screen.var_list, "Power", "", powers,
                                                          wifi_per_test_power_count, wifi_per_test_power_changed, app);
    var_item_set_value_key_value(power, powers, app->settings.tx_power);
    VarItem* rate = var_item_list_add_selector(app->screen.var_list, "Rate", "", wifi_per_test_rate_text,
                                               wifi_per_test_count(wifi_per_test_rate_text), wifi_per_test_rate_changed,
                                               app);
    // Set by position, unlike channel and power. The default settings use the same constant, which
    // keeps the row shown and the rate sent equal.
    var_item_set_value(rate, wifi_per_test_rate_default);
    free(c);
}

bool wifi_per_test_input_callback(const InputEvent* event, void* context) {
    WifiPerTest* app = static_cast<WifiPerTest*>(context);
    tavo_check(app);
    return radio_test_screen_take_key(&app->screen, event);
}

void wifi_per_test_start(WifiPerTest* app) {
    if(!wifi_per_cli_start(app, &app->settings)) {
        TAVO_LOG_E(TAG, "Start test failed");
        // Frees a bridge that the failed start may have left behind; otherwise the next start
        // would be refused. Without a bridge this does nothing.
        wifi_per_cli_stop();
        app->screen.test_state = RadioTestStateStop;
        return;
    }
    TAVO_LOG_I(TAG, "Start test");
    radio_test_screen_show_running(&app->screen, true);
    app->screen.test_state = RadioTestStateRunning;
}

// Blocks the application thread for the bridge's two waits, 1000 and 500 ms, so no other event of
// this loop is handled meanwhile.
void wifi_per_test_stop(WifiPerTest* app) {
    app->screen.test_state = RadioTestStateStoping;
    TAVO_LOG_I(TAG, "Stop test");
    wifi_per_cli_stop();
    radio_test_screen_show_running(&app->screen, false);
    app->screen.test_state = RadioTestStateStop;
}

void wifi_per_test_custom_event_callback(uint32_t events, void* context) {
    WifiPerTest* app = static_cast<WifiPerTest*>(context);
    tavo_check(app);
    RadioTestScreen* screen = &app->screen;
    // Comes first and returns, so a start or stop bit raised together with the exit is dropped;
    // freeing the application ends a running test.
    if((events & RadioTestEventExit) && screen->exit_on_back) {
        tavo_event_loop_stop(screen->event_loop);
        return;
    }
    // With both bits set in one call, the start runs first and leaves the state running, so the
    // stop below then ends that test. After a failed start the state is stop and the second line
    // does nothing.
    if((events & RadioTestEventStartTest) && screen->test_state == RadioTestStateLoading) wifi_per_test_start(app);
    if((events & RadioTestEventStopTest) && screen->test_state == RadioTestStateRunning) wifi_per_test_stop(app);
}

WifiPerTest* wifi_per_test_alloc() {
    WifiPerTest* app = static_cast<WifiPerTest*>(calloc(1, sizeof(WifiPerTest)));
    // Must precede filling the list, which reads the channel and power from here to choose the
    // rows shown.
    app->settings = {wifi_per_test_mode_work_text[0], 0, 1, wifi_per_test_rate_text[wifi_per_test_rate_default], 127};
    radio_test_screen_init(&app->screen, wifi_per_test_custom_event_callback, app);
    gui_lock(app->screen.gui);
    radio_test_screen_add_list(&app->screen);
    wifi_per_test_fill_list(app);
    radio_test_screen_add_status(&app->screen, "WifiPerTest", wifi_per_test_input_callback, app);
    gui_unlock(app->screen.gui);
    return app;
}

// The same whether Back or the loader ended the loop: the bridge never outlives the context.
void wifi_per_test_free(WifiPerTest* app) {
    if(app->screen.test_state != RadioTestStateStop) {
        TAVO_LOG_I(TAG, "Stop test");
        // Comes before the screen is torn down and the object freed, because the bridge holds this
        // object as its context and its worker writes to the screen.
        wifi_per_cli_stop();
    }
    radio_test_screen_deinit(&app->screen, wifi_per_test_input_callback);
    free(app);
}

} // namespace

// The Wi-Fi status has no send count.
void wifi_per_test_update(WifiPerTest* app, int32_t, int32_t crc_fail_cnt, int32_t crc_pass_cnt,
                          int32_t rssi) {
    tavo_check(app);
    // Three values of up to 11 characters each, with their labels, take at most 62 characters and
    // the terminator.
    char text[80];
    snprintf(text, sizeof text, "Rssi %ld\nCrcFallCnt %ld\nCrcPassCnt %ld", static_cast<long>(rssi),
             static_cast<long>(crc_fail_cnt), static_cast<long>(crc_pass_cnt));
    radio_test_screen_show_counters(&app->screen, TAG, text);
}

int32_t wifi_per_test_app(void*) {
    WifiPerTest* app = wifi_per_test_alloc();
    tavo_event_loop_run(app->screen.event_loop);
    wifi_per_test_free(app);
    return 0;
}
