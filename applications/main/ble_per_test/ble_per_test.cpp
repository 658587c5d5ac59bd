// Key and item callbacks run on the gui thread: they only store settings bytes and raise the
// loop's event bits; the application thread runs the test.
#include "ble_per_test_i.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "power.h"
#include "radio_test_screen.h"
#include "tavo_crash.h"
#include "tavo_log.h"
#include "tavo_record.h"

// Lets the user set up a BLE packet error rate test, start and stop it, and watch its counters.
// Each list item writes one byte of settings through its callback, and a start sends the settings
// as they are then to the bridge. Key events arrive as event bits in
// ble_per_test_custom_event_callback, which moves test_state between loading, running and stopped.
// Counters come back from the bridge through ble_per_test_update. The app reboots the device after
// its teardown.
#define TAG "BlePerTest"

struct BlePerTest {
    RadioTestScreen screen;
    BlePerCliSettings settings;
};

namespace {

// In this table, as in those for hopping, payload type and rate, the value equals the position,
// which ble_per_test_value_of relies on when it returns the index unchanged.
const VarItemKeyValue ble_per_test_mode_work[] = {{"Burst", 0}, {"Continuous", 1}, {"Carrier", 2}};
const char* const ble_per_test_mode_text[] = {"Tx", "Rx"};
const VarItemKeyValue ble_per_test_hopping[] = {{"No hopping", 0}, {"Fixed hopping", 1}, {"Random hopping", 2}};
const VarItemKeyValue ble_per_test_payload_type[] = {{"PRBS9", 0},    {"11110000", 1}, {"10101010", 2},
                                                     {"PRBS15", 3},   {"11111111", 4}, {"00000000", 5},
                                                     {"00001111", 6}, {"01010101", 7}};
const VarItemKeyValue ble_per_test_rate[] = {{"1Mbps", 0}, {"2Mbps", 1}, {"125Kbps", 2}, {"500Kbps", 3}};
constexpr uint32_t ble_per_test_channel_count = 40;
constexpr uint32_t ble_per_test_power_count = 11;

struct BlePerTestChoices {
    char channel_text[ble_per_test_channel_count][8];
    VarItemKeyValue channel[ble_per_test_channel_count];
    char power_text[ble_per_test_power_count][12];
    VarItemKeyValue power[ble_per_test_power_count];
};

// The lists copy their texts, so the tables live only while the items are made.
void ble_per_test_fill_choices(BlePerTestChoices* c) {
    for(uint32_t i = 0; i < ble_per_test_channel_count; i++) {
        // Channel i is shown by its frequency in MHz: i = 0 gives 2402 and i = 39 gives 2480. The
        // value stored stays the index.
        snprintf(c->channel_text[i], sizeof c->channel_text[i], "%lu", static_cast<unsigned long>(2402 + 2 * i));
        c->channel[i] = {c->channel_text[i], int32_t(i)};
    }
    // Fills entries 0 to 9 with 1 to 10 dBm; the last place is kept for "Max Power", whose value
    // 127 breaks the sequence.
    for(uint32_t i = 0; i < ble_per_test_power_count - 1; i++) {
        snprintf(c->power_text[i], sizeof c->power_text[i], "%ludBm", static_cast<unsigned long>(i + 1));
        c->power[i] = {c->power_text[i], int32_t(i + 1)};
    }
    c->power[ble_per_test_power_count - 1] = {"Max Power", 127};
}

// The channel and power tables are made at alloc; their values follow the index as below.
int32_t ble_per_test_value_of(size_t offset, int32_t index) {
    if(offset == offsetof(BlePerCliSettings, tx_power)) {
        return index == int32_t(ble_per_test_power_count - 1) ? 127 : index + 1;
    }
    return index;
}

// Returns either a fixed text from a table or buffer, so the result may last only as long as the
// caller's buffer. The default branch serves tx_power; mode and payload_len have callbacks of
// their own and do not come here.
const char* ble_per_test_text_of(size_t offset, int32_t index, char* buffer, size_t size) {
    switch(offset) {
    case offsetof(BlePerCliSettings, mode_work):
        return ble_per_test_mode_work[index].key;
    case offsetof(BlePerCliSettings, hopping):
        return ble_per_test_hopping[index].key;
    case offsetof(BlePerCliSettings, payload_type):
        return ble_per_test_payload_type[index].key;
    case offsetof(BlePerCliSettings, rate):
        return ble_per_test_rate[index].key;
    case offsetof(BlePerCliSettings, channel):
        snprintf(buffer, size, "%ld", static_cast<long>(2402 + 2 * index));
        return buffer;
    default:
        if(index == int32_t(ble_per_test_power_count - 1)) return "Max Power";
        snprintf(buffer, size, "%lddBm", static_cast<long>(index + 1));
        return buffer;
    }
}

struct BlePerTestItemContext {
    BlePerTest* app;
    size_t offset;
    const char* name;  // in the log lines
};

// Contexts of the items, one per settings byte (fixed for the application's life).
BlePerTestItemContext ble_per_test_item_contexts[8];

void ble_per_test_key_value_changed(VarItem* item, void* context) {
    const BlePerTestItemContext* c = static_cast<const BlePerTestItemContext*>(context);
    const int32_t index = var_item_get_value(item);
    const int32_t value = ble_per_test_value_of(c->offset, index);
    // Works for any field because every member of BlePerCliSettings is a single byte, so the
    // offset alone picks the one to write.
    reinterpret_cast<uint8_t*>(&c->app->settings)[c->offset] = uint8_t(value);
    char text[16];
    TAVO_LOG_I(TAG, "%s set: %s", c->name, ble_per_test_text_of(c->offset, index, text, sizeof text));
    TAVO_LOG_I(TAG, "%s value: %ld", c->name, static_cast<long>(value));
}

void ble_per_test_mode_changed(VarItem* item, void* context) {
    BlePerTest* app = static_cast<BlePerTestItemContext*>(context)->app;
    const int32_t index = var_item_get_value(item);
    // The position is the mode itself: "Tx" is 0 and "Rx" is 1, as in BLEPerCliSettingsMode.
    app->settings.mode = uint8_t(index);
    TAVO_LOG_I(TAG, "Mode set: %s", ble_per_test_mode_text[index]);
}

void ble_per_test_payload_len_changed(VarItem* item, void* context) {
    BlePerTest* app = static_cast<BlePerTestItemContext*>(context)->app;
    const int32_t value = var_item_get_value(item);
    app->settings.payload_len = uint8_t(value);
    TAVO_LOG_I(TAG, "Payload length set: %ld", static_cast<long>(value));
}

VarItem* ble_per_test_add_key_value(BlePerTest* app, size_t slot, const char* label, size_t offset,
                                    const VarItemKeyValue* choices, uint32_t count, const char* name) {
    BlePerTestItemContext* c = &ble_per_test_item_contexts[slot];
    *c = {app, offset, name};
    VarItem* item = var_item_list_add_selector_key_value(app->screen.var_list, label, "", choices, count,
                                                         ble_per_test_key_value_changed, c);
    // Selects by stored value, not by position: tx_power starts at 127, which is the value of the
    // eleventh entry, "Max Power".
    var_item_set_value_key_value(item, choices, reinterpret_cast<const uint8_t*>(&app->settings)[offset]);
    return item;
}

void ble_per_test_fill_list(BlePerTest* app) {
    // Zeroed heap memory for both tables; their texts alone take 452 bytes (40 * 8 + 11 * 12).
    BlePerTestChoices* choices = static_cast<BlePerTestChoices*>(calloc(1, sizeof(BlePerTestChoices)));
    ble_per_test_fill_choices(choices);
    ble_per_test_add_key_value(app, 0, "Mode Work", offsetof(BlePerCliSettings, mode_work), ble_per_test_mode_work, 3,
                               "Mode work");
    // Slots 1 and 5 have no name because their callbacks log fixed texts and use just the app
    // pointer.
    ble_per_test_item_contexts[1] = {app, offsetof(BlePerCliSettings, mode), nullptr};
    var_item_list_add_selector(app->screen.var_list, "Mode", "", ble_per_test_mode_text, 2, ble_per_test_mode_changed,
                               &ble_per_test_item_contexts[1]);
    ble_per_test_add_key_value(app, 2, "Hopping", offsetof(BlePerCliSettings, hopping), ble_per_test_hopping, 3,
                               "Hopping");
    ble_per_test_add_key_value(app, 3, "Channel", offsetof(BlePerCliSettings, channel), choices->channel,
                               ble_per_test_channel_count, "Channel");
    ble_per_test_add_key_value(app, 4, "Power", offsetof(BlePerCliSettings, tx_power), choices->power,
                               ble_per_test_power_count, "Power");
    ble_per_test_item_contexts[5] = {app, offsetof(BlePerCliSettings, payload_len), nullptr};
    // The range 1 to 255 fits the uint8_t field, so the cast in the callback loses nothing.
    VarItem* length = var_item_list_add_spinbox(app->screen.var_list, "Payload Length", "", 1, 255, 1,
                                                ble_per_test_payload_len_changed, &ble_per_test_item_contexts[5]);
    var_item_set_value(length, app->settings.payload_len);
    ble_per_test_add_key_value(app, 6, "Payload Type", offsetof(BlePerCliSettings, payload_type),
                               ble_per_test_payload_type, 8, "Payload type");
    ble_per_test_add_key_value(app, 7, "Rate", offsetof(BlePerCliSettings, rate), ble_per_test_rate, 4,
                               "Rate");
    free(choices);
}

bool ble_per_test_input_callback(const InputEvent* event, void* context) {
    BlePerTest* app = static_cast<BlePerTest*>(context);
    tavo_check(app);
    return radio_test_screen_take_key(&app->screen, event);
}

void ble_per_test_start(BlePerTest* app) {
    // The bridge stays up after a stop, so a later start only sends new settings and does not
    // launch the program again.
    if(ble_per_cli_is_running()) {
        TAVO_LOG_I(TAG, "Start test");
        ble_per_cli_start(&app->settings);
    } else if(ble_per_cli_init(app)) {
        TAVO_LOG_I(TAG, "Init test");
        ble_per_cli_start(&app->settings);
    } else {
        TAVO_LOG_E(TAG, "Init test failed");
        // A bridge without its test program is of no use to the next start: it tries again.
        ble_per_cli_stop();
        ble_per_cli_deinit();
        app->screen.test_state = RadioTestStateStop;
        return;
    }
    radio_test_screen_show_running(&app->screen, true);
    app->screen.test_state = RadioTestStateRunning;
}

// ble_per_cli_stop blocks the application thread for 500 ms, during which the state is Stoping.
// The bridge is kept for the next start.
void ble_per_test_stop(BlePerTest* app) {
    app->screen.test_state = RadioTestStateStoping;
    TAVO_LOG_I(TAG, "Stop test");
    ble_per_cli_stop();
    radio_test_screen_show_running(&app->screen, false);
    app->screen.test_state = RadioTestStateStop;
}

void ble_per_test_custom_event_callback(uint32_t events, void* context) {
    BlePerTest* app = static_cast<BlePerTest*>(context);
    tavo_check(app);
    RadioTestScreen* screen = &app->screen;
    // Exit wins over start and stop bits that arrive with it; a test still running is then stopped
    // by ble_per_test_free.
    if((events & RadioTestEventExit) && screen->exit_on_back) {
        TAVO_LOG_I(TAG, "Exit test");
        tavo_event_loop_stop(screen->event_loop);
        return;
    }
    if((events & RadioTestEventStartTest) && screen->test_state == RadioTestStateLoading) ble_per_test_start(app);
    // Checked after the start, so when both bits arrive together a test that has just started is
    // stopped again at once.
    if((events & RadioTestEventStopTest) && screen->test_state == RadioTestStateRunning) ble_per_test_stop(app);
}

BlePerTest* ble_per_test_alloc() {
    BlePerTest* app = static_cast<BlePerTest*>(calloc(1, sizeof(BlePerTest)));
    // In field order: burst, Tx, channel 0 (2402 MHz), rate 1 (2Mbps), 32 bytes of payload, PRBS9,
    // no hopping, maximum power. Must be set before ble_per_test_fill_list, which shows these
    // values in the items.
    app->settings = {0, BLEPerCliSettingsModeTx, 0, 1, 32, 0, 0, 127};
    radio_test_screen_init(&app->screen, ble_per_test_custom_event_callback, app);
    // The gui pointer comes from radio_test_screen_init, so the lock can be taken only after it.
    gui_lock(app->screen.gui);
    radio_test_screen_add_list(&app->screen);
    ble_per_test_fill_list(app);
    radio_test_screen_add_status(&app->screen, "BlePerTest", ble_per_test_input_callback, app);
    gui_unlock(app->screen.gui);
    return app;
}

// The same whether Back or the loader ended the loop: the bridge never outlives the context.
void ble_per_test_free(BlePerTest* app) {
    // The bridge goes before the screen because its counters are shown there through
    // ble_per_test_update. Ending it takes about a second, two waits of 500 ms.
    if(ble_per_cli_is_running()) {
        ble_per_cli_stop();
        ble_per_cli_deinit();
    }
    radio_test_screen_deinit(&app->screen, ble_per_test_input_callback);
    free(app);
}

} // namespace

void ble_per_test_update(BlePerTest* app, int32_t tx_dones, int32_t crc_fail_cnt, int32_t crc_pass_cnt,
                         int32_t rssi) {
    tavo_check(app);
    // Four values of eleven characters each, the longest an int32_t can have, make 82 characters
    // with their labels, so the text fits.
    char text[96];
    snprintf(text, sizeof text, "TxDones %ld\nRssi %ld\nCrcFallCnt %ld\nCrcPassCnt %ld", static_cast<long>(tx_dones),
             static_cast<long>(rssi), static_cast<long>(crc_fail_cnt), static_cast<long>(crc_pass_cnt));
    radio_test_screen_show_counters(&app->screen, TAG, text);
}

int32_t ble_per_test_app(void*) {
    BlePerTest* app = ble_per_test_alloc();
    tavo_event_loop_run(app->screen.event_loop);
    // Runs before the reboot, so a bridge that is still up sends its "stop" and "exit" first.
    ble_per_test_free(app);
    power_reboot(static_cast<Power*>(tavo_record_open(POWER_RECORD)), PowerRebootNormal);
    return 0;
}
