/* The screen the radio test applications share: the settings list, the status label that takes
 * its place while a test runs, the title and the front image, and the keys that start, stop and
 * leave. Each application keeps its own settings, items, bridge and counter text. */
#pragma once

#include <atomic>
#include <stdint.h>

#include "gui.h"
#include "image.h"
#include "label.h"
#include "tavo_event_loop.h"
#include "var_item_list.h"

typedef enum : uint8_t {
    RadioTestStateStop = 0,
    RadioTestStateLoading = 1,
    RadioTestStateRunning = 2,
    RadioTestStateStoping = 3,
} RadioTestState;

/* The loop's custom event bits the keys raise. */
typedef enum : uint32_t {
    RadioTestEventExit = 1,
    RadioTestEventStartTest = 2,
    RadioTestEventStopTest = 4,
} RadioTestEvent;

typedef struct {
    TavoEventLoop* event_loop;
    Gui* gui;
    VarItemList* var_list;
    Label* label_status;
    Label* label;
    Image* image_front;
    std::atomic<bool> exit_on_back;
    std::atomic<RadioTestState> test_state;
} RadioTestScreen;

/* Builds the loop and opens the gui. The widgets follow under the gui lock the application holds:
 * add_list, the application's items (from its own frame: its thread's stack is small), then
 * add_status. */
void radio_test_screen_init(RadioTestScreen* screen, TavoEventLoopCustomEventCallback custom_event_callback,
                            void* app);
void radio_test_screen_add_list(RadioTestScreen* screen);
/* The status label, the title and the front image; then the keys reach input_callback, the
 * application's own (it calls radio_test_screen_take_key) so that its removal never meets
 * another's. */
void radio_test_screen_add_status(RadioTestScreen* screen, const char* title, GuiInputCallback input_callback,
                                  void* app);
/* Frees the widgets, the loop and the gui record; the bridge must be down already. */
void radio_test_screen_deinit(RadioTestScreen* screen, GuiInputCallback input_callback);
/* Back: stops a running test or leaves; a long Start: starts or stops. Runs on the gui thread and
 * only raises event bits. True when the key is taken (every key while a test is not stopped). */
bool radio_test_screen_take_key(RadioTestScreen* screen, const InputEvent* event);
/* Puts the counters' text on the status label, and on the console as "Counters: ..." under
 * `tag`. */
void radio_test_screen_show_counters(RadioTestScreen* screen, const char* tag, const char* text);
/* Shows the status label instead of the settings list while running. */
void radio_test_screen_show_running(RadioTestScreen* screen, bool running);
