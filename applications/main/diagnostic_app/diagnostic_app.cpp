/*
 * Wraps an event loop, a message queue and a periodic timer as one unit for the test applications,
 * and turns keys into steps of a pattern and colour choice. When the queue has something to read,
 * the loop calls the application's event callback, which removes one event with the take function.
 * The timer is only allocated during setup. Teardown undoes setup from the subscription back to
 * the loop. A key maps to a command first, and the step function applies it separately, so the two
 * halves can run on different threads.
 */
#include "diagnostic_app.h"

#include <cstdio>
#include <cstring>

#include "tavo_crash.h"
#include "tavo_log.h"

void diagnostic_app_loop_init(DiagnosticAppLoop* loop, uint32_t queue_size, uint32_t event_size,
                              TavoEventLoopEventCallback on_event, TavoEventLoopTimerCallback on_timer,
                              void* context) {
    loop->event_loop = tavo_event_loop_alloc();
    loop->event_queue = tavo_message_queue_alloc(queue_size, event_size);
    tavo_event_loop_subscribe_message_queue(loop->event_loop, loop->event_queue, TavoEventLoopEventIn, on_event,
                                            context);
    loop->timer = tavo_event_loop_timer_alloc(loop->event_loop, on_timer, TavoEventLoopTimerTypePeriodic, context);
}

void diagnostic_app_log_text(const char* tag, const char* name, const char* text) {
    tavo_check(tag && name && text);
    char line[160];
    size_t at = 0;
    // One pass writes at most 3 bytes. It starts with at no higher than 155, so at ends at 158 at
    // most and the terminator fits in the 160 bytes; longer text is cut.
    for(const char* c = text; *c && at + 4 < sizeof line; c++) {
        if(*c == '\n') {
            memcpy(line + at, " | ", 3);
            at += 3;
        } else {
            line[at++] = *c;
        }
    }
    line[at] = '\0';
    TAVO_LOG_D(tag, "%s: %s", name, line);
}

void diagnostic_app_log_shown(const char* tag, const char* name, const char* text, char* shown, size_t size) {
    tavo_check(shown && size > 0);
    if(strncmp(text, shown, size) == 0) return;
    snprintf(shown, size, "%s", text);
    diagnostic_app_log_text(tag, name, text);
}

void diagnostic_app_loop_deinit(DiagnosticAppLoop* loop) {
    // The subscription goes before the queue it refers to, and the loop goes last because the
    // timer was allocated on it.
    tavo_event_loop_unsubscribe(loop->event_loop, loop->event_queue);
    tavo_message_queue_free(loop->event_queue);
    tavo_event_loop_timer_free(loop->timer);
    tavo_event_loop_free(loop->event_loop);
}

void diagnostic_app_loop_take(DiagnosticAppLoop* loop, void* object, void* event) {
    tavo_check(object == loop->event_queue);
    // The wait is zero because the callback runs when a message is ready. An empty queue therefore
    // crashes, so nothing else may read from it.
    tavo_check(tavo_message_queue_get(loop->event_queue, event, 0) == TavoStatusOk);
}

bool display_test_command_of_key(const InputEvent* event, DisplayTestCommand* command) {
    if(event->type != InputTypeShort) return false;
    switch(event->key) {
    case InputKeyUp:
        *command = DisplayTestCommandPrevColor;
        return true;
    case InputKeyDown:
        *command = DisplayTestCommandNextColor;
        return true;
    case InputKeyOk:
    case InputKeyStart:
        *command = DisplayTestCommandNextPattern;
        return true;
    case InputKeyBack:
        *command = DisplayTestCommandExit;
        return true;
    default:
        return false;
    }
}

namespace {

uint8_t next_of(uint8_t index, uint8_t count) {
    return uint8_t((index + 1) % count);
}

uint8_t prev_of(uint8_t index, uint8_t count) {
    // Adding count first keeps the sum from going negative: index 0 of 7 gives (0 + 7 - 1) % 7 =
    // 6. A count of zero is not allowed.
    return uint8_t((index + count - 1) % count);
}

}  // namespace

bool display_test_choice_step(DisplayTestChoice* choice, DisplayTestChoice counts, uint8_t command) {
    switch(command) {
    case DisplayTestCommandNextPattern:
        choice->pattern = next_of(choice->pattern, counts.pattern);
        return true;
    case DisplayTestCommandPrevPattern:
        choice->pattern = prev_of(choice->pattern, counts.pattern);
        return true;
    case DisplayTestCommandNextColor:
        choice->color = next_of(choice->color, counts.color);
        return true;
    case DisplayTestCommandPrevColor:
        choice->color = prev_of(choice->color, counts.color);
        return true;
    default:
        return false;
    }
}
