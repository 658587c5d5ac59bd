#pragma once

#include <cstddef>
#include <cstdint>

#include "input.h"
#include "tavo_event_loop.h"
#include "tavo_message_queue.h"

// An application thread's loop: it drains a queue of the application's events and calls it back
// on a periodic timer, which the application starts once it is ready to draw.
struct DiagnosticAppLoop {
    TavoEventLoop* event_loop;
    TavoMessageQueue* event_queue;
    TavoEventLoopTimer* timer;
};

void diagnostic_app_loop_init(DiagnosticAppLoop* loop, uint32_t queue_size, uint32_t event_size,
                              TavoEventLoopEventCallback on_event, TavoEventLoopTimerCallback on_timer,
                              void* context);
void diagnostic_app_loop_deinit(DiagnosticAppLoop* loop);

// Takes the event that woke the loop; `object` is what the loop handed the event callback.
void diagnostic_app_loop_take(DiagnosticAppLoop* loop, void* object, void* event);

// Logs `text` at Debug under `tag` as "NAME: text" with its line breaks shown as " | ", for a
// bench without a view of the displays.
void diagnostic_app_log_text(const char* tag, const char* name, const char* text);

// The same when `text` differs from `shown` (`size` bytes, the text last logged), which then
// takes it.
void diagnostic_app_log_shown(const char* tag, const char* name, const char* text, char* shown, size_t size);

// What a short key press asks of a display test; the applications number their own events after
// these, so that a command is queued as it is.
typedef enum : uint8_t {
    DisplayTestCommandNextPattern = 0,
    DisplayTestCommandPrevPattern = 1,
    DisplayTestCommandNextColor = 2,
    DisplayTestCommandPrevColor = 3,
    DisplayTestCommandExit = 4,
    DisplayTestCommandCount = 5,
} DisplayTestCommand;

// Up and Down step the colour, Ok and Start the pattern, Back leaves; false for any other key.
bool display_test_command_of_key(const InputEvent* event, DisplayTestCommand* command);

// A display test's pattern and colour, each an index below its count.
struct DisplayTestChoice {
    uint8_t pattern;
    uint8_t color;
};

// Steps `choice` as a pattern or colour command asks, wrapping round below `counts`; false, and
// the choice as it was, for any other command.
bool display_test_choice_step(DisplayTestChoice* choice, DisplayTestChoice counts, uint8_t command);
