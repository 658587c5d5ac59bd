/*
 * Shows one text on the front display and waits in an event loop. The loop has nothing subscribed
 * to it, so it idles until the input callback, on the gui thread, stops it. Control then returns
 * to the application's thread for teardown.
 */
#include "message.h"

#include <cstdlib>

#include "gui.h"
#include "label.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_record.h"

struct MessageApp {
    TavoEventLoop* event_loop;
    Gui* gui;
    Label* label;
};

namespace {

// Gui thread, under the gui lock: stopping the loop is allowed from any thread.
bool message_app_input_callback(const InputEvent* event, void* context) {
    tavo_check(context);
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    tavo_event_loop_stop(static_cast<MessageApp*>(context)->event_loop);
    return true;
}

MessageApp* message_app_alloc(const char* text) {
    auto* app = static_cast<MessageApp*>(calloc(1, sizeof(MessageApp)));
    app->event_loop = tavo_event_loop_alloc();
    app->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, message_app_input_callback, app);
    app->label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    // A null argument selects the default text; an empty string is not null and is passed on as it
    // is.
    label_set_text(app->label, text ? text : "Hello There");
    gui_unlock(app->gui);
    return app;
}

void message_app_free(MessageApp* app) {
    gui_lock(app->gui);
    // The callback goes before the loop is freed, and under the gui lock, because it dereferences
    // the app and its event loop.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), message_app_input_callback);
    label_free(app->label);
    gui_unlock(app->gui);
    tavo_record_close(RECORD_GUI);
    tavo_event_loop_free(app->event_loop);
    free(app);
}

}  // namespace

int32_t message_app(void* arg) {
    MessageApp* app = message_app_alloc(static_cast<const char*>(arg));
    tavo_event_loop_run(app->event_loop);
    message_app_free(app);
    return 0;
}
