// The input callback runs on the gui thread under the gui lock: it only raises the loop's event
// bits (never waits), and the application thread acts on them.
#include "dummy.h"

#include <cstdlib>

#include "audio.h"
#include "gui.h"
#include "label.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_record.h"

// Each value is a separate bit, since the loop delivers events as a mask.
typedef enum : uint32_t {
    DummyCustomEventExit = 1,
    DummyCustomEventSound = 2,
} DummyCustomEvent;

struct Dummy {
    TavoEventLoop* event_loop;
    Audio* audio;
    Gui* gui;
    Label* labels[GuiDisplayIdMax];
    bool exit_on_back;
};

namespace {

// Back is reported as handled even when the application was started with a text; whether it ends
// anything is decided later, in dummy_custom_event.
bool dummy_input(const InputEvent* event, void* context) {
    Dummy* dummy = static_cast<Dummy*>(context);
    if(event->type != InputTypeShort) return false;
    if(event->key == InputKeyBack) {
        tavo_event_loop_set_custom_event(dummy->event_loop, DummyCustomEventExit);
        return true;
    }
    if(event->key == InputKeyStart) {
        tavo_event_loop_set_custom_event(dummy->event_loop, DummyCustomEventSound);
        return true;
    }
    return false;
}

void dummy_custom_event(uint32_t events, void* context) {
    Dummy* dummy = static_cast<Dummy*>(context);
    // The two bits are tested independently because one call can carry both.
    if((events & DummyCustomEventExit) && dummy->exit_on_back) tavo_event_loop_stop(dummy->event_loop);
    if(events & DummyCustomEventSound) audio_play_file(dummy->audio, "/ext/audio/test.snd");
}

Dummy* dummy_alloc(const char* message) {
    Dummy* dummy = static_cast<Dummy*>(calloc(1, sizeof(Dummy)));
    dummy->event_loop = tavo_event_loop_alloc();
    dummy->audio = static_cast<Audio*>(tavo_record_open(RECORD_AUDIO));
    dummy->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    // Only a null pointer counts as no text: an empty string still makes Back do nothing.
    dummy->exit_on_back = message == nullptr;
    tavo_event_loop_set_custom_event_callback(dummy->event_loop, dummy_custom_event, dummy);
    gui_lock(dummy->gui);
    GuiLayer* layer = gui_get_layer(dummy->gui, GuiLayerIdMain);
    // From here a key can arrive, so the event loop and its callback are set up earlier.
    gui_layer_add_input_callback(layer, dummy_input, dummy);
    for(int display = 0; display < GuiDisplayIdMax; display++) {
        Label* label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayId(display)));
        label_set_text(label, message ? message : "Hello There");
        widget_set_align(label_get_base(label), AlignCenter);
        dummy->labels[display] = label;
    }
    gui_unlock(dummy->gui);
    return dummy;
}

void dummy_free(Dummy* dummy) {
    gui_lock(dummy->gui);
    // Removed under the gui lock, so no key callback is running or can start later with a dummy
    // that is being freed.
    gui_layer_remove_input_callback(gui_get_layer(dummy->gui, GuiLayerIdMain), dummy_input);
    // dummy_alloc fills every slot, so none is null here.
    for(Label* label : dummy->labels) label_free(label);
    gui_unlock(dummy->gui);
    tavo_record_close(RECORD_GUI);
    tavo_record_close(RECORD_AUDIO);
    tavo_event_loop_free(dummy->event_loop);
    free(dummy);
}

}  // namespace

int32_t dummy_app(void* arg) {
    Dummy* dummy = dummy_alloc(static_cast<const char*>(arg));
    // Blocks until the loop is stopped. Only then is dummy freed, on the same thread that
    // allocated it.
    tavo_event_loop_run(dummy->event_loop);
    dummy_free(dummy);
    return 0;
}
