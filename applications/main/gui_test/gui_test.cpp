// The list's change callbacks and the key callback run on the gui thread under the gui lock;
// they only log or stop the loop.
#include "gui_test.h"

#include <cstdlib>

#include "gui.h"
#include "tavo_event_loop.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "var_item_list.h"

namespace {

// Shows a settings list on the front display and logs each value the user picks. gui_test_app
// builds the list and the key callback, blocks in the event loop until a short Back stops it, then
// takes everything down again. The current values live in the list's items alone: each change
// callback reads the item it is handed, which is why the callbacks are registered with a null
// context.
constexpr const char* TAG = "GuiTest";

// The selector's value indexes these arrays directly, so their order is the order of the choices.
// Their length is passed as a plain 3 in gui_test_build_list and has to change together with them.
const char* const gui_test_mode_text[] = {"Rx", "Tx", "Hopping"};
const char* const gui_test_channel_text[] = {"2402", "2440", "2480"};
constexpr const char* gui_test_rate_suffix = "Mbps";

struct GuiTestApp {
    TavoEventLoop* event_loop;
    Gui* gui;
    VarItemList* var_list;
};

void gui_test_mode_changed(VarItem* item, void*) {
    TAVO_LOG_I(TAG, "Mode set: %s", gui_test_mode_text[var_item_get_value(item)]);
}

void gui_test_channel_changed(VarItem* item, void*) {
    TAVO_LOG_I(TAG, "Channel set: %s", gui_test_channel_text[var_item_get_value(item)]);
}

void gui_test_power_changed(VarItem* item, void*) {
    TAVO_LOG_I(TAG, "Power set: %ld", long(var_item_get_value(item)));
}

void gui_test_rate_changed(VarItem* item, void*) {
    TAVO_LOG_I(TAG, "Data rate set: %ld %s", long(var_item_get_value(item)), gui_test_rate_suffix);
}

// The value counts whole minutes: 125 is logged as 2:05 and 0 as 0:00. The item's infinity flag is
// not looked at here.
void gui_test_time_changed(VarItem* item, void*) {
    const long minutes = var_item_get_value(item);
    TAVO_LOG_I(TAG, "Time set: %ld:%02ld", minutes / 60, minutes % 60);
}

void gui_test_value_changed(VarItem* item, void*) {
    TAVO_LOG_I(TAG, "Value set: %ld", long(var_item_get_value(item)));
}

void gui_test_switch_changed(VarItem* item, void*) {
    TAVO_LOG_I(TAG, "Switch set: %s", var_item_get_value(item) ? "ON" : "OFF");
}

// Only a Back the list left alone (no item being edited) reaches here.
bool gui_test_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<GuiTestApp*>(context);
    // Anything but a short Back returns false and stays unclaimed, a long Back included.
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    tavo_event_loop_stop(app->event_loop);
    return true;
}

void gui_test_build_list(VarItemList* list) {
    var_item_list_add_selector(list, "Mode", nullptr, gui_test_mode_text, 3, gui_test_mode_changed, nullptr);
    var_item_list_add_selector(list, "Channel", nullptr, gui_test_channel_text, 3, gui_test_channel_changed, nullptr);
    var_item_list_add_spinbox(list, "Power", nullptr, 0, 6, 2, gui_test_power_changed, nullptr);
    var_item_list_add_spinbox(list, "Data Rate", gui_test_rate_suffix, 1, 2, 1, gui_test_rate_changed, nullptr);
    VarItem* time = var_item_list_add_timebox(list, "Time", 0, 180, 5, gui_test_time_changed, nullptr);
    var_item_set_flags(time, VarItemFlagMinIsInf);
    VarItem* value = var_item_list_add_spinbox(list, "Value", nullptr, 0, 11, 1, gui_test_value_changed, nullptr);
    var_item_set_flags(value, VarItemFlagMaxIsInf);
    var_item_list_add_switch(list, "Switch", gui_test_switch_changed, nullptr);
}

// The loop comes first because the key callback stops it through the app. The lock is held until
// the list is complete, so no key is handled while it is half built.
GuiTestApp* gui_test_alloc() {
    auto* app = static_cast<GuiTestApp*>(calloc(1, sizeof(GuiTestApp)));
    app->event_loop = tavo_event_loop_alloc();
    app->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, gui_test_input_callback, app);
    app->var_list = var_item_list_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    gui_test_build_list(app->var_list);
    gui_unlock(app->gui);
    return app;
}

void gui_test_free(GuiTestApp* app) {
    gui_lock(app->gui);
    // Removed before the list and the loop go: once the lock is released no key can reach the app,
    // which is freed below.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), gui_test_input_callback);
    var_item_list_free(app->var_list);
    gui_unlock(app->gui);
    tavo_record_close(RECORD_GUI);
    tavo_event_loop_free(app->event_loop);
    free(app);
}

}  // namespace

int32_t gui_test_app(void*) {
    GuiTestApp* app = gui_test_alloc();
    tavo_event_loop_run(app->event_loop);
    gui_test_free(app);
    return 0;
}
