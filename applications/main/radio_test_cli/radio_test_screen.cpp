/*
 * Builds and drives a test screen on two displays, and turns key presses into event bits for the
 * application's loop. The order is init, add_list, add_status, and finally deinit. Keys arrive
 * through the application's input callback; radio_test_screen_take_key decides from test_state
 * what they mean and posts a bit, leaving the actual work to the loop's custom event callback. The
 * settings list and the status label share one area, and only one of them is meant to be visible
 * at a time.
 */
#include "radio_test_screen.h"

#include "diagnostic_app.h"
#include "tavo_crash.h"
#include "tavo_record.h"

namespace {

constexpr const char* radio_test_screen_front_image = "/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin";

} // namespace

// Sets test_state but does not touch exit_on_back, which keeps the value the caller gave it.
void radio_test_screen_init(RadioTestScreen* screen, TavoEventLoopCustomEventCallback custom_event_callback,
                            void* app) {
    tavo_check(screen && custom_event_callback && app);
    screen->event_loop = tavo_event_loop_alloc();
    screen->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    screen->test_state = RadioTestStateStop;
    tavo_event_loop_set_custom_event_callback(screen->event_loop, custom_event_callback, app);
}

void radio_test_screen_add_list(RadioTestScreen* screen) {
    tavo_check(screen);
    Widget* back = gui_layer_get_root_widget(gui_get_layer(screen->gui, GuiLayerIdMain), GuiDisplayIdBack);
    screen->var_list = var_item_list_alloc(back);
    // The list covers rows 15 to 79 (15 + 65 = 80), leaving the rows above it to the title.
    widget_set_pos(var_item_list_get_base(screen->var_list), 0, 15);
    widget_set_height(var_item_list_get_base(screen->var_list), 65);
}

void radio_test_screen_add_status(RadioTestScreen* screen, const char* title, GuiInputCallback input_callback,
                                  void* app) {
    tavo_check(screen && title && input_callback && app);
    GuiLayer* main_layer = gui_get_layer(screen->gui, GuiLayerIdMain);
    Widget* back = gui_layer_get_root_widget(main_layer, GuiDisplayIdBack);
    screen->label_status = label_alloc(back);
    widget_set_pos(label_get_base(screen->label_status), 0, 20);
    widget_set_height(label_get_base(screen->label_status), 50);
    // Hidden at first, because the settings list occupies the same rows until a test runs.
    widget_set_visible(label_get_base(screen->label_status), false);
    screen->label =
        label_alloc(gui_layer_get_root_widget(gui_get_layer(screen->gui, GuiLayerIdTop), GuiDisplayIdBack));
    widget_set_pos(label_get_base(screen->label), 10, 0);
    label_set_text(screen->label, title);
    screen->image_front = image_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdFront));
    image_set_source(screen->image_front, radio_test_screen_front_image);
    widget_set_align(image_get_base(screen->image_front), AlignCenter);
    // Registered last, so that a key cannot arrive before the widgets exist.
    gui_layer_add_input_callback(main_layer, input_callback, app);
}

// Expects that both add functions have run. Takes the gui lock itself and removes the input
// callback first, so no key is handled while the widgets go. The record is closed after the
// unlock, which still needs the gui, and the loop is freed last because key handling posts to it.
void radio_test_screen_deinit(RadioTestScreen* screen, GuiInputCallback input_callback) {
    tavo_check(screen && input_callback);
    gui_lock(screen->gui);
    gui_layer_remove_input_callback(gui_get_layer(screen->gui, GuiLayerIdMain), input_callback);
    var_item_list_free(screen->var_list);
    label_free(screen->label_status);
    label_free(screen->label);
    image_free(screen->image_front);
    gui_unlock(screen->gui);
    tavo_record_close(RECORD_GUI);
    tavo_event_loop_free(screen->event_loop);
}

bool radio_test_screen_take_key(RadioTestScreen* screen, const InputEvent* event) {
    tavo_check(event && screen);
    bool consumed = false;
    if(event->key == InputKeyBack && event->type == InputTypeShort) {
        if(screen->test_state == RadioTestStateRunning) {
            // The state is left at Running here; the key merely requests the stop.
            tavo_event_loop_set_custom_event(screen->event_loop, RadioTestEventStopTest);
        } else {
            // Reached in any state but Running, so Back also leaves while a test is loading or
            // stopping. The mark is set before the event, so the loop's handler already finds it.
            screen->exit_on_back = true;
            tavo_event_loop_set_custom_event(screen->event_loop, RadioTestEventExit);
        }
        consumed = true;
    } else if(event->key == InputKeyStart && event->type == InputTypeLong) {
        if(screen->test_state == RadioTestStateRunning) {
            tavo_event_loop_set_custom_event(screen->event_loop, RadioTestEventStopTest);
        } else if(screen->test_state == RadioTestStateStop) {
            // Changed right here, not in the loop, so a second long press before the loop gets to
            // the event finds Loading and does not request another start.
            screen->test_state = RadioTestStateLoading;
            tavo_event_loop_set_custom_event(screen->event_loop, RadioTestEventStartTest);
        }
        consumed = true;
    }
    // Reads the state again after the branches. While a test runs, a key with no meaning here is
    // still reported as taken, which keeps it from changing settings in the hidden list.
    return consumed || screen->test_state != RadioTestStateStop;
}

// Both changes are made under one lock, so the display is not drawn with both widgets or with
// neither.
void radio_test_screen_show_running(RadioTestScreen* screen, bool running) {
    gui_lock(screen->gui);
    widget_set_visible(var_item_list_get_base(screen->var_list), !running);
    widget_set_visible(label_get_base(screen->label_status), running);
    gui_unlock(screen->gui);
}

void radio_test_screen_show_counters(RadioTestScreen* screen, const char* tag, const char* text) {
    gui_lock(screen->gui);
    label_set_text(screen->label_status, text);
    gui_unlock(screen->gui);
    // Logged after the unlock, so console output does not hold up the gui.
    diagnostic_app_log_text(tag, "Counters", text);
}
