// The key callback runs on the gui thread with the gui lock held and the redraw on the
// application thread takes that lock, so the callback never waits on a full queue: a storm
// beyond its sixteen slots drops keys with a log line instead of locking both threads up.
#include "input_test.h"

#include <cstdlib>
#include <cstring>

#include <cstdio>

#include "desktop.h"
#include "diagnostic_app.h"
#include "gui.h"
#include "input.h"
#include "label.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_log.h"
#include "tavo_message_queue.h"
#include "tavo_record.h"

// Counts key presses and shows the totals on the back display. The key callback turns each press
// into a small event; the loop's queue callback takes it on the application thread, changes the
// model and redraws, so the model is touched by one thread only and needs no lock. input_test_app
// builds all this, blocks in the loop until an exit event stops it, then frees it, cutting off the
// key callback before the queue it posts to.
typedef struct {
    uint32_t ok;
    uint32_t start;
    // Signed because Down subtracts: two Downs from zero show -2.
    int32_t encoder;
    int32_t switch_pos; /* -1: no switch key seen yet */
} InputTestAppModel;

typedef enum : uint8_t {
    InputTestAppEventExit = 0,
    InputTestAppEventKeyStateChanged = 1,
} InputTestAppEventType;

typedef struct {
    InputTestAppEventType type;
    // Filled in for an exit too, so that the log line for a dropped event can name its key.
    InputKey input_key;
} InputTestAppEvent;

struct InputTestApp {
    TavoEventLoop* event_loop;
    TavoMessageQueue* event_queue;
    Gui* gui;
    Desktop* desktop;
    InputTestAppModel input_model;
    Label* front_label;
    Widget* back_window;
    Label* header_label;
    Label* content_label;
    Label* footer_label;
    // Its size also sets the size of the text buffer in input_test_app_back_display_update, so the
    // two stay equal.
    char shown[96];  // the content last logged
};

namespace {

constexpr const char* TAG = "InputTest";
constexpr uint32_t input_test_queue_size = 16;

void input_test_app_post(InputTestApp* app, InputTestAppEvent event) {
    if(tavo_message_queue_put(app->event_queue, &event, 0) != TavoStatusOk) {
        TAVO_LOG_W(TAG, "Key %s dropped", input_get_key_name(event.input_key));
    }
}

// Back has two meanings told apart by the press type: long posts an exit, short goes the way of
// the other keys and resets the model.
bool input_test_app_input_callback(const InputEvent* event, void* context) {
    tavo_check(event && context);
    auto* app = static_cast<InputTestApp*>(context);
    if(event->type == InputTypeLong && event->key == InputKeyBack) {
        input_test_app_post(app, {InputTestAppEventExit, event->key});
        return true;
    }
    // Every short press is claimed, even of a key the model ignores; such a key just redraws the
    // same figures.
    if(event->type == InputTypeShort) {
        input_test_app_post(app, {InputTestAppEventKeyStateChanged, event->key});
        return true;
    }
    return false;
}

// Changes the model only; the caller redraws afterwards.
void input_test_app_handle_input_short_event(InputTestAppModel* model, InputKey key) {
    switch(key) {
    case InputKeyUp:
        model->encoder++;
        break;
    case InputKeyDown:
        model->encoder--;
        break;
    case InputKeyOk:
        model->ok++;
        break;
    case InputKeyStart:
        model->start++;
        break;
    case InputKeyBack:
        *model = {0, 0, 0, -1};
        break;
    case InputKeyVimo:
    case InputKeyStatus:
    case InputKeyOff:
    case InputKeyApps:
    case InputKeySettings:
        // Stores the key itself, not a count, so the redraw can look its name up again.
        model->switch_pos = key;
        break;
    default:
        break;
    }
}

// Called once at start and after each short key, always on the application thread and without the
// gui lock, which it takes itself.
void input_test_app_back_display_update(InputTestApp* app) {
    const InputTestAppModel& m = app->input_model;
    // Any negative position shows as "--"; the key lookup is reached only with a stored key.
    const char* position = m.switch_pos < 0 ? "--" : input_get_key_name(static_cast<InputKey>(m.switch_pos));
    char content[sizeof app->shown];
    // With the longest numbers the text before the switch name takes 64 characters, which leaves
    // 31 for the name and one for the terminator; anything longer is cut.
    snprintf(content, sizeof content, "OK: %lu   Start: %lu\nEncoder: %ld\nSwitch: %s", static_cast<unsigned long>(m.ok),
             static_cast<unsigned long>(m.start), static_cast<long>(m.encoder), position);
    // The lock covers the label alone; formatting and logging stay outside it so the gui thread is
    // held up as briefly as possible.
    gui_lock(app->gui);
    label_set_text(app->content_label, content);
    gui_unlock(app->gui);
    diagnostic_app_log_shown(TAG, "Shown", content, app->shown, sizeof app->shown);
}

void input_test_app_event_queue_callback(void* object, void* context) {
    tavo_check(context);
    auto* app = static_cast<InputTestApp*>(context);
    tavo_check(object == app->event_queue);
    InputTestAppEvent event;
    // Takes one message per call without waiting. This callback is the queue's only reader, so
    // finding nothing here is treated as fatal.
    tavo_check(tavo_message_queue_get(app->event_queue, &event, 0) == TavoStatusOk);
    if(event.type == InputTestAppEventExit) {
        tavo_event_loop_stop(app->event_loop);
    } else if(event.type == InputTestAppEventKeyStateChanged) {
        input_test_app_handle_input_short_event(&app->input_model, event.input_key);
        input_test_app_back_display_update(app);
    }
}

// A null text leaves the label as it was allocated. The caller holds the gui lock.
Label* input_test_app_label(Widget* parent, const char* text, Align align) {
    Label* label = label_alloc(parent);
    if(text) label_set_text(label, text);
    widget_set_align(label_get_base(label), align);
    return label;
}

void input_test_app_widgets_alloc(InputTestApp* app) {
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    app->front_label = input_test_app_label(gui_layer_get_root_widget(layer, GuiDisplayIdFront),
                                            "Look at back display", AlignCenter);
    Widget* back_root = gui_layer_get_root_widget(layer, GuiDisplayIdBack);
    // Sized to the whole back display, so the alignments of the three labels inside it work out as
    // screen positions.
    app->back_window = widget_alloc(back_root);
    widget_set_width(app->back_window, widget_get_width(back_root));
    widget_set_height(app->back_window, widget_get_height(back_root));
    app->header_label = input_test_app_label(app->back_window, "Input Test", AlignTopMid);
    // Gets its text from the first update, after the widgets are built.
    app->content_label = input_test_app_label(app->back_window, nullptr, AlignLeftMid);
    label_set_line_spacing(app->content_label, 2);
    app->footer_label = input_test_app_label(app->back_window, "Hold 'Back' to exit", AlignBottomRight);
}

InputTestApp* input_test_app_alloc() {
    auto* app = static_cast<InputTestApp*>(calloc(1, sizeof(InputTestApp)));
    // The zeroes from calloc would not do for the switch position: 0 is not negative and would be
    // looked up as a key instead of showing "--".
    app->input_model = {0, 0, 0, -1};
    app->event_loop = tavo_event_loop_alloc();
    app->event_queue = tavo_message_queue_alloc(input_test_queue_size, sizeof(InputTestAppEvent));
    // Subscribed before the key callback is added, so the first key already finds a queue with a
    // reader.
    tavo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, TavoEventLoopEventIn,
                                            input_test_app_event_queue_callback, app);
    app->desktop = static_cast<Desktop*>(tavo_record_open(RECORD_DESKTOP));
    // Pinned before keys are accepted, so the test is already held in place when the first switch
    // move can be counted.
    desktop_pin_current_app(app->desktop, true);
    app->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), input_test_app_input_callback, app);
    input_test_app_widgets_alloc(app);
    gui_unlock(app->gui);
    // Comes after the unlock because the update takes the gui lock itself.
    input_test_app_back_display_update(app);
    return app;
}

// Runs after a long Back and after the loader's exit request alike, so the pin never outlives
// the application.
void input_test_app_free(InputTestApp* app) {
    gui_lock(app->gui);
    // Goes first: the callback posts to the queue, which is freed further down.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), input_test_app_input_callback);
    label_free(app->front_label);
    label_free(app->header_label);
    label_free(app->content_label);
    label_free(app->footer_label);
    // The window goes after the labels that sit in it; the front label hangs on the layer's own
    // root and has no window to free.
    widget_free(app->back_window);
    gui_unlock(app->gui);
    tavo_record_close(RECORD_GUI);
    // Undoes the pin while the desktop record is still open.
    desktop_pin_current_app(app->desktop, false);
    tavo_record_close(RECORD_DESKTOP);
    // The loop lets go of the queue before the queue is freed, and the loop itself goes last.
    tavo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    tavo_message_queue_free(app->event_queue);
    tavo_event_loop_free(app->event_loop);
    free(app);
}

} // namespace

int32_t input_test_app(void*) {
    InputTestApp* app = input_test_app_alloc();
    tavo_event_loop_run(app->event_loop);
    input_test_app_free(app);
    return 0;
}
