/*
 * Implements the shell command that prints key events as they arrive or publishes a single one.
 * Dumping passes events from the publisher's thread to the shell's through a small queue, while
 * sending looks up both names and publishes straight to the event pub-sub. Unknown or missing
 * words lead to the usage text.
 */
#include "input_cli.h"

#include <cstdio>

#include "cli.h"
#include "input.h"
#include "tavo_message_queue.h"
#include "tavo_pubsub.h"
#include "tavo_record.h"

namespace {

constexpr uint32_t input_cli_dump_queue_size = 8;
// Also bounds how long the dump loop goes without looking for CTRL+C or a closed pipe when no key
// is pressed.
constexpr uint32_t input_cli_dump_wait_ms = 100;

void input_cli_print_usage() {
    printf("Usage: input <command>\r\n"
           "Commands:\r\n"
           "\tdump - Dumps incoming input events\r\n"
           "\tsend <key> <type> - Inject input\r\n");
    fflush(stdout);
}

// Runs in "InputSrv": a shell that stops reading loses events, it never holds up the keys.
void input_cli_dump_event(const void* message, void* context) {
    tavo_message_queue_put(static_cast<TavoMessageQueue*>(context), message, 0);
}

void input_cli_dump(PipeSide* pipe) {
    TavoMessageQueue* queue = tavo_message_queue_alloc(input_cli_dump_queue_size, sizeof(InputEvent));
    TavoPubSub* events = static_cast<TavoPubSub*>(tavo_record_open(RECORD_INPUT_EVENTS));
    TavoPubSubSubscription* subscription = tavo_pubsub_subscribe(events, input_cli_dump_event, queue);
    printf("Press CTRL+C to stop\r\n");
    fflush(stdout);
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        InputEvent event;
        if(tavo_message_queue_get(queue, &event, input_cli_dump_wait_ms) != TavoStatusOk) continue;
        printf("key: %s type: %s\r\n", input_get_key_name(event.key), input_get_type_name(event.type));
        fflush(stdout);
    }
    // Unsubscribe before the queue is freed, as the callback still puts events into it until then.
    tavo_pubsub_unsubscribe(events, subscription);
    tavo_record_close(RECORD_INPUT_EVENTS);
    tavo_message_queue_free(queue);
}

// Tries the values from 0 up to `max`, which is itself excluded because the name functions check
// against it. Without a match `found` is left untouched.
template <typename T>
bool input_cli_find(const TavoString* word, T max, const char* (*name_of)(T), T* found) {
    for(uint8_t i = 0; i < static_cast<uint8_t>(max); i++) {
        if(tavo_string_equal_str(word, name_of(static_cast<T>(i)))) {
            *found = static_cast<T>(i);
            return true;
        }
    }
    return false;
}

void input_cli_send(TavoString* args) {
    TavoString* key_name = tavo_string_alloc();
    TavoString* type_name = tavo_string_alloc();
    InputKey key = InputKeyMAX;
    InputType type = InputTypeMAX;
    if(args_read_string_and_trim(args, key_name) && args_read_string_and_trim(args, type_name) &&
       input_cli_find(key_name, InputKeyMAX, input_get_key_name, &key) &&
       input_cli_find(type_name, InputTypeMAX, input_get_type_name, &type)) {
        // Goes past the key queue: the one event named is published, with no timer, no follow-up
        // events and no change to the absolute state. Sequence number 0 sets it apart from the
        // first strokes of the service, which count from 1.
        InputEvent event = {key, type, 0, 0};
        TavoPubSub* events = static_cast<TavoPubSub*>(tavo_record_open(RECORD_INPUT_EVENTS));
        tavo_pubsub_publish(events, &event);
        tavo_record_close(RECORD_INPUT_EVENTS);
    } else {
        input_cli_print_usage();
    }
    tavo_string_free(type_name);
    tavo_string_free(key_name);
}

} // namespace

void input_cli_command(PipeSide* pipe, TavoString* args, void*) {
    TavoString* command = tavo_string_alloc();
    // Takes the first word off `args`, so input_cli_send finds the key and the type next.
    if(!args_read_string_and_trim(args, command)) {
        input_cli_print_usage();
    } else if(tavo_string_equal_str(command, "dump")) {
        input_cli_dump(pipe);
    } else if(tavo_string_equal_str(command, "send")) {
        input_cli_send(args);
    } else {
        input_cli_print_usage();
    }
    tavo_string_free(command);
}
