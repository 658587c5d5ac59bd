// Key and item callbacks run on the gui thread: they only store settings and raise the loop's
// event bits; the application thread runs the test.
#include "wifi_per_test.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "gui.h"
#include "image.h"
#include "label.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "var_item_list.h"

#define TAG "WifiPerTest"

typedef enum : uint8_t {
    WifiPerTestStateStop = 0,
    WifiPerTestStateLoading = 1,
    WifiPerTestStateRunning = 2,
    WifiPerTestStateStoping = 3,
} WifiPerTestState;

typedef enum : uint32_t {
    WifiPerTestCustomEventExit = 1,
    WifiPerTestCustomEventStartTest = 2,
    WifiPerTestCustomEventStopTest = 4,
} WifiPerTestCustomEvent;

struct WifiPerTest {
    TavoEventLoop* event_loop;
    Gui* gui;
    VarItemList* var_list;
    Label* label_status;
    std::atomic<bool> exit_on_back;
    Label* label;
    WifiPerCliSettings settings;
    std::atomic<WifiPerTestState> test_state;
    Image* image_front;
};

namespace {

constexpr const char* wifi_per_test_front_image = "/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin";

const char* const wifi_per_test_mode_work_text[] = {"burst", "continuous", "cw", "cw_low", "cw_high"};
const char* const wifi_per_test_mode_text[] = {"Tx", "Rx"};
const char* const wifi_per_test_rate_text[] = {
    "1",    "2",    "5.5",  "11",   "6",    "9",    "12",      "18",        "24",          "36",      "48",     "54",
    "MCS0", "MCS1", "MCS2", "MCS3", "MCS4", "MCS5", "MCS6",    "MCS7",      "MCS7_SG",     "802.11b_1", "802.11b_5.5",
    "802.11g", "802.11n"};
constexpr uint32_t wifi_per_test_rate_default = 4;  // "6"
constexpr uint32_t wifi_per_test_channel_count = 14;
constexpr uint32_t wifi_per_test_power_count = 18;

int32_t wifi_per_test_channel_mhz(int32_t channel) {
    return channel == 14 ? 2484 : 2407 + 5 * channel;
}

int32_t wifi_per_test_power_of(int32_t index) {
    return index == int32_t(wifi_per_test_power_count - 1) ? 127 : index + 2;
}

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

void wifi_per_test_rate_changed(VarItem* item, void* context) {
    WifiPerTest* app = static_cast<WifiPerTest*>(context);
    app->settings.rate = wifi_per_test_rate_text[var_item_get_value(item)];
    TAVO_LOG_I(TAG, "Rate set: %s", app->settings.rate);
}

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
    for(uint32_t i = 0; i < wifi_per_test_power_count - 1; i++) {
        snprintf(c->power_text[i], sizeof c->power_text[i], "%lddBm",
                 static_cast<long>(wifi_per_test_power_of(int32_t(i))));
        c->power[i] = {c->power_text[i], wifi_per_test_power_of(int32_t(i))};
    }
    c->power[wifi_per_test_power_count - 1] = {"Max Power", 127};
    const VarItemKeyValue* channels = c->channel;
    const VarItemKeyValue* powers = c->power;

    var_item_list_add_selector(app->var_list, "Mode Work", "", wifi_per_test_mode_work_text,
                               wifi_per_test_count(wifi_per_test_mode_work_text), wifi_per_test_mode_work_changed,
                               app);
    var_item_list_add_selector(app->var_list, "Mode", "", wifi_per_test_mode_text, 2, wifi_per_test_mode_changed, app);
    VarItem* channel = var_item_list_add_selector_key_value(app->var_list, "Channel", "", channels,
                                                            wifi_per_test_channel_count, wifi_per_test_channel_changed,
                                                            app);
    var_item_set_value_key_value(channel, channels, app->settings.channel);
    VarItem* power = var_item_list_add_selector_key_value(app->var_list, "Power", "", powers,
                                                          wifi_per_test_power_count, wifi_per_test_power_changed, app);
    var_item_set_value_key_value(power, powers, app->settings.tx_power);
    VarItem* rate = var_item_list_add_selector(app->var_list, "Rate", "", wifi_per_test_rate_text,
                                               wifi_per_test_count(wifi_per_test_rate_text), wifi_per_test_rate_changed,
                                               app);
    var_item_set_value(rate, wifi_per_test_rate_default);
    free(c);
}

bool wifi_per_test_input_callback(const InputEvent* event, void* context) {
    WifiPerTest* app = static_cast<WifiPerTest*>(context);
    tavo_check(event && app);
    bool consumed = false;
    if(event->key == InputKeyBack && event->type == InputTypeShort) {
        if(app->test_state == WifiPerTestStateRunning) {
            tavo_event_loop_set_custom_event(app->event_loop, WifiPerTestCustomEventStopTest);
        } else {
            app->exit_on_back = true;
            tavo_event_loop_set_custom_event(app->event_loop, WifiPerTestCustomEventExit);
        }
        consumed = true;
    } else if(event->key == InputKeyStart && event->type == InputTypeLong) {
        if(app->test_state == WifiPerTestStateRunning) {
            tavo_event_loop_set_custom_event(app->event_loop, WifiPerTestCustomEventStopTest);
        } else if(app->test_state == WifiPerTestStateStop) {
            app->test_state = WifiPerTestStateLoading;
            tavo_event_loop_set_custom_event(app->event_loop, WifiPerTestCustomEventStartTest);
        }
        consumed = true;
    }
    return consumed || app->test_state != WifiPerTestStateStop;
}

void wifi_per_test_show_running(WifiPerTest* app, bool running) {
    gui_lock(app->gui);
    widget_set_visible(var_item_list_get_base(app->var_list), !running);
    widget_set_visible(label_get_base(app->label_status), running);
    gui_unlock(app->gui);
}

void wifi_per_test_start(WifiPerTest* app) {
    if(!wifi_per_cli_start(app, &app->settings)) {
        TAVO_LOG_E(TAG, "Start test failed");
        wifi_per_cli_stop();
        app->test_state = WifiPerTestStateStop;
        return;
    }
    TAVO_LOG_I(TAG, "Start test");
    wifi_per_test_show_running(app, true);
    app->test_state = WifiPerTestStateRunning;
}

void wifi_per_test_stop(WifiPerTest* app) {
    app->test_state = WifiPerTestStateStoping;
    TAVO_LOG_I(TAG, "Stop test");
    wifi_per_cli_stop();
    wifi_per_test_show_running(app, false);
    app->test_state = WifiPerTestStateStop;
}

void wifi_per_test_custom_event_callback(uint32_t events, void* context) {
    WifiPerTest* app = static_cast<WifiPerTest*>(context);
    tavo_check(app);
    if((events & WifiPerTestCustomEventExit) && app->exit_on_back) {
        tavo_event_loop_stop(app->event_loop);
        return;
    }
    if((events & WifiPerTestCustomEventStartTest) && app->test_state == WifiPerTestStateLoading) {
        wifi_per_test_start(app);
    }
    if((events & WifiPerTestCustomEventStopTest) && app->test_state == WifiPerTestStateRunning) {
        wifi_per_test_stop(app);
    }
}

WifiPerTest* wifi_per_test_alloc() {
    WifiPerTest* app = static_cast<WifiPerTest*>(calloc(1, sizeof(WifiPerTest)));
    app->event_loop = tavo_event_loop_alloc();
    app->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    app->settings = {wifi_per_test_mode_work_text[0], 0, 1, wifi_per_test_rate_text[wifi_per_test_rate_default], 127};
    app->test_state = WifiPerTestStateStop;
    tavo_event_loop_set_custom_event_callback(app->event_loop, wifi_per_test_custom_event_callback, app);

    gui_lock(app->gui);
    GuiLayer* main_layer = gui_get_layer(app->gui, GuiLayerIdMain);
    Widget* back = gui_layer_get_root_widget(main_layer, GuiDisplayIdBack);
    app->var_list = var_item_list_alloc(back);
    widget_set_pos(var_item_list_get_base(app->var_list), 0, 15);
    widget_set_height(var_item_list_get_base(app->var_list), 65);
    wifi_per_test_fill_list(app);
    app->label_status = label_alloc(back);
    widget_set_pos(label_get_base(app->label_status), 0, 20);
    widget_set_height(label_get_base(app->label_status), 50);
    widget_set_visible(label_get_base(app->label_status), false);
    app->label = label_alloc(gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdTop), GuiDisplayIdBack));
    widget_set_pos(label_get_base(app->label), 10, 0);
    label_set_text(app->label, "WifiPerTest");
    app->image_front = image_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdFront));
    image_set_source(app->image_front, wifi_per_test_front_image);
    widget_set_align(image_get_base(app->image_front), AlignCenter);
    gui_layer_add_input_callback(main_layer, wifi_per_test_input_callback, app);
    gui_unlock(app->gui);
    return app;
}

// The same whether Back or the loader ended the loop: the bridge never outlives the context.
void wifi_per_test_free(WifiPerTest* app) {
    if(app->test_state != WifiPerTestStateStop) {
        TAVO_LOG_I(TAG, "Stop test");
        wifi_per_cli_stop();
    }
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), wifi_per_test_input_callback);
    var_item_list_free(app->var_list);
    label_free(app->label_status);
    label_free(app->label);
    image_free(app->image_front);
    gui_unlock(app->gui);
    tavo_record_close(RECORD_GUI);
    tavo_event_loop_free(app->event_loop);
    free(app);
}

} // namespace

void wifi_per_test_update(WifiPerTest* app, int32_t tx_dones, int32_t crc_fail_cnt, int32_t crc_pass_cnt,
                          int32_t rssi) {
    tavo_check(app);
    TAVO_LOG_D(TAG, "Counters: TxDones %ld Rssi %ld CrcFallCnt %ld CrcPassCnt %ld", static_cast<long>(tx_dones),
               static_cast<long>(rssi), static_cast<long>(crc_fail_cnt), static_cast<long>(crc_pass_cnt));
    gui_lock(app->gui);
    label_set_text_fmt(app->label_status, "Rssi %ld\nCrcFallCnt %ld\nCrcPassCnt %ld", static_cast<long>(rssi),
                       static_cast<long>(crc_fail_cnt), static_cast<long>(crc_pass_cnt));
    gui_unlock(app->gui);
}

int32_t wifi_per_test_app(void*) {
    WifiPerTest* app = wifi_per_test_alloc();
    tavo_event_loop_run(app->event_loop);
    wifi_per_test_free(app);
    return 0;
}
