/*
 * Turns key changes from the coprocessor link and from other threads into timed key events on a
 * pub-sub, and keeps a snapshot of buttons and switch. Changes go through input_key_post into one
 * queue; the event loop takes them out and runs the press and release steps, which start and stop
 * a timer per key. State requests reach the same loop through a second queue, so the key states
 * and the snapshot are touched by one thread and need no lock.
 */
#include "input.h"

#include <cstdlib>
#include <cstring>

#include "intercom.h"
#include "tavo_base.h"
#include "tavo_api_lock.h"
#include "tavo_crash.h"
#include "tavo_event_flag.h"
#include "tavo_event_loop.h"
#include "tavo_log.h"
#include "tavo_message_queue.h"
#include "tavo_pubsub.h"
#include "tavo_record.h"

#define TAG "Input"

static_assert(sizeof(InputEvent) == 8);
static_assert(sizeof(InputAbsoluteState) == 2);

namespace {

// One tick of a held key's timer. With input_long_count at 2, Long comes after 2 x 150 = 300 ms
// and Repeat follows at 450 ms, 600 ms and so on.
constexpr uint32_t input_timer_period_ms = 150;
constexpr uint8_t input_long_count = 2;
constexpr uint32_t input_request_queue_size = 4;
/* Key changes wait here in arrival order, so none coalesces with the next. */
constexpr uint32_t input_key_queue_size = 32;
constexpr uint32_t input_key_queue_wait_ms = 100;

typedef enum : uint8_t {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
} InputDevice;

// Added to InputKeyOk to get the key, so the order must match Ok, Back, Start in InputKey.
typedef enum : uint8_t {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
} InputButton;

typedef enum : uint8_t {
    InputActionPress = 0,
    InputActionRelease = 1,
} InputAction;

// Wire layout of a link message. The last two bytes are shared by all devices, and `device` tells
// which union member holds the value.
struct __attribute__((packed)) InputCommonEvent {
    InputDevice device;
    uint8_t reserved;
    union {
        struct __attribute__((packed)) {
            uint8_t button;
            uint8_t action;
        };
        uint8_t switch_position;
        int16_t encoder_delta;
    };
};
static_assert(sizeof(InputCommonEvent) == 4);

// Toggle is a press and its release in one queue entry, for sources that have no held state, such
// as a switch position or an encoder step.
enum class InputKeyOp : uint8_t { Press, Release, Toggle };

struct InputKeyChange {
    InputKey key;
    InputKeyOp op;
};

typedef enum : uint8_t {
    InputRequestTypeGetAbsState = 0,
} InputRequestType;

// Lives on the stack of the waiting caller; the queue carries its address, and the loop fills in
// abs_state before it unlocks.
struct InputRequest {
    InputRequestType type;
    TavoEventFlag* lock;
    InputAbsoluteState abs_state;
};

// Indexed by the InputKey value, so the order must follow the enum. The shell command matches its
// arguments against these strings too.
constexpr const char* input_key_names[InputKeyMAX] = {
    "InputKeyUp",     "InputKeyDown",  "InputKeyRight", "InputKeyLeft",  "InputKeyOk",   "InputKeyBack",
    "InputKeyStart",  "InputKeyVimo",  "InputKeyStatus", "InputKeyOff",  "InputKeyApps", "InputKeySettings",
};

constexpr const char* input_type_names[InputTypeMAX] = {
    "InputTypePress", "InputTypeRelease", "InputTypeShort", "InputTypeLong", "InputTypeRepeat",
};

} // namespace

struct InputPinState {
    TavoEventLoopTimer* press_timer;
    uint32_t sequence;
    InputKey key;
    // Timer ticks since the press, held at input_long_count once Long is out; back to 0 on
    // release.
    uint8_t press_counter;
    bool pressed;
    Input* input;
};

struct Input {
    TavoPubSub* event_pubsub;
    TavoEventLoop* event_loop;
    TavoMessageQueue* request_queue;
    TavoMessageQueue* key_queue;
    InputPinState pin_states[InputKeyMAX];
    uint32_t sequence;
    InputAbsoluteState absolute_state;
};

namespace {

// Buttons map to bits by their distance from InputKeyOk: InputKeyStart is 6 - 4 = 2, so the mask
// is 4, InputButtonMaskStart. Direction keys change nothing here.
void input_update_absolute_state(Input* input, InputKey key, InputType type) {
    tavo_check(type == InputTypePress || type == InputTypeRelease);
    if(key >= InputKeyOk && key <= InputKeyStart) {
        const uint8_t mask = static_cast<uint8_t>(1U << (key - InputKeyOk));
        if(type == InputTypePress) {
            input->absolute_state.buttons |= mask;
        } else {
            input->absolute_state.buttons &= static_cast<uint8_t>(~mask);
        }
    } else if(key >= InputKeyVimo && type == InputTypePress) {
        input->absolute_state.switch_position = static_cast<InputSwitchPosition>(key - InputKeyVimo);
    }
}

void input_publish(Input* input, const InputPinState& pin, InputType type) {
    InputEvent event = {pin.key, type, 0, pin.sequence};
    tavo_pubsub_publish(input->event_pubsub, &event);
}

void input_press(Input* input, InputPinState& pin) {
    pin.pressed = true;
    // Every event up to the release carries this number, so a subscriber can tell which events
    // belong to one stroke. The first press gets 1.
    pin.sequence = ++input->sequence;
    tavo_event_loop_timer_start(pin.press_timer, input_timer_period_ms);
    // Updated before the event goes out, so the snapshot already shows the button when subscribers
    // hear of the press.
    input_update_absolute_state(input, pin.key, InputTypePress);
    input_publish(input, pin, InputTypePress);
}

void input_release(Input* input, InputPinState& pin) {
    // A release without its press (lost, or sent alone by the link) is no key stroke.
    if(!pin.pressed) {
        tavo_log_print_format(TavoLogLevelDebug, TAG, "%s released without a press, dropped", input_key_names[pin.key]);
        return;
    }
    pin.pressed = false;
    tavo_event_loop_timer_stop(pin.press_timer);
    // Let go after 200 ms, the counter is 1 and Short goes out ahead of Release; after 350 ms it
    // is 2, Long was already sent and Short is left out.
    if(pin.press_counter < input_long_count) input_publish(input, pin, InputTypeShort);
    pin.press_counter = 0;
    input_update_absolute_state(input, pin.key, InputTypeRelease);
    input_publish(input, pin, InputTypeRelease);
}

void input_press_timer(void* context) {
    InputPinState& pin = *static_cast<InputPinState*>(context);
    pin.press_counter++;
    if(pin.press_counter == input_long_count) {
        input_publish(pin.input, pin, InputTypeLong);
    } else if(pin.press_counter > input_long_count) {
        // Set back from 3 to 2, so the next tick lands in this branch again and the 8-bit counter
        // cannot wrap during a long hold.
        pin.press_counter = input_long_count;
        input_publish(pin.input, pin, InputTypeRepeat);
    }
}

// Takes one change per call. Toggle passes both conditions, so with no tick in between it yields
// Press, Short and Release in that order.
void input_key_changed(void*, void* context) {
    Input* input = static_cast<Input*>(context);
    InputKeyChange change;
    if(tavo_message_queue_get(input->key_queue, &change, 0) != TavoStatusOk) return;
    InputPinState& pin = input->pin_states[change.key];
    if(change.op != InputKeyOp::Release) input_press(input, pin);
    if(change.op != InputKeyOp::Press) input_release(input, pin);
}

void input_request(void*, void* context) {
    Input* input = static_cast<Input*>(context);
    InputRequest* request = nullptr;
    if(tavo_message_queue_get(input->request_queue, &request, 0) != TavoStatusOk) return;
    tavo_check(request->type == InputRequestTypeGetAbsState);
    // Must be written before the unlock: once released, the caller returns and its request is
    // gone.
    request->abs_state = input->absolute_state;
    tavo_api_lock_unlock(request->lock);
}

// Runs in the thread of the caller, which may be held for up to input_key_queue_wait_ms while the
// queue is full. After that the change is lost; if it was a press, input_release later ignores the
// matching release.
void input_key_post(Input* input, InputKey key, InputKeyOp op) {
    const InputKeyChange change = {key, op};
    if(tavo_message_queue_put(input->key_queue, &change, input_key_queue_wait_ms) != TavoStatusOk) {
        tavo_log_print_format(TavoLogLevelError, TAG, "Key queue full, %s dropped", input_key_names[key]);
    }
}

// Runs in the link's receive thread. Every field comes from the coprocessor and is checked.
void input_link_message(const void* data, size_t size, void* context) {
    tavo_check(context);
    Input* input = static_cast<Input*>(context);
    if(size != sizeof(InputCommonEvent)) {
        tavo_log_print_format(TavoLogLevelError, TAG, "Message of %u bytes dropped", static_cast<unsigned>(size));
        return;
    }
    InputCommonEvent message;
    memcpy(&message, data, sizeof message);
    switch(message.device) {
    case InputDeviceButton:
        if(message.button > InputButtonStart) {
            tavo_log_print_format(TavoLogLevelError, TAG, "Unknown button %u dropped",
                                  static_cast<unsigned>(message.button));
            return;
        }
        // The range check above keeps the sum within Ok to Start. An action other than press
        // counts as a release.
        input_key_post(input, static_cast<InputKey>(InputKeyOk + message.button),
                       message.action == InputActionPress ? InputKeyOp::Press : InputKeyOp::Release);
        break;
    case InputDeviceSwitch:
        if(message.switch_position >= InputSwitchPositionMAX) {
            tavo_log_print_format(TavoLogLevelError, TAG, "Unknown switch position %u dropped",
                                  static_cast<unsigned>(message.switch_position));
            return;
        }
        input_key_post(input, static_cast<InputKey>(InputKeyVimo + message.switch_position), InputKeyOp::Toggle);
        break;
    case InputDeviceEncoder:
        // The sign picks the key and the size is not used: a delta of 3 gives one Up stroke, not
        // three.
        input_key_post(input, message.encoder_delta > 0 ? InputKeyUp : InputKeyDown, InputKeyOp::Toggle);
        break;
    default:
        break;
    }
}

} // namespace

int32_t input_srv(void*) {
    // Zeroed memory is the starting state: no key pressed, no button held, and switch position 0
    // (InputSwitchPositionVimo) until a switch change arrives.
    Input* input = static_cast<Input*>(calloc(1, sizeof(Input)));
    input->event_pubsub = tavo_pubsub_alloc();
    input->event_loop = tavo_event_loop_alloc();
    input->request_queue = tavo_message_queue_alloc(input_request_queue_size, sizeof(InputRequest*));
    tavo_event_loop_subscribe_message_queue(input->event_loop, input->request_queue, TavoEventLoopEventIn,
                                            input_request, input);
    input->key_queue = tavo_message_queue_alloc(input_key_queue_size, sizeof(InputKeyChange));
    tavo_event_loop_subscribe_message_queue(input->event_loop, input->key_queue, TavoEventLoopEventIn,
                                            input_key_changed, input);
    tavo_record_create(RECORD_INPUT_EVENTS, input->event_pubsub);
    for(uint8_t key = 0; key < InputKeyMAX; key++) {
        InputPinState& pin = input->pin_states[key];
        pin.key = static_cast<InputKey>(key);
        pin.input = input;
        pin.press_timer =
            tavo_event_loop_timer_alloc(input->event_loop, input_press_timer, TavoEventLoopTimerTypePeriodic, &pin);
    }
    Intercom* intercom = static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM));
    // The link thread may post from here on, so the key queue and the pin states have to be ready.
    // Changes that come before the loop runs wait in the queue.
    intercom_set_rx_callback(intercom, IntercomChannelInput, input_link_message, input);
    tavo_record_create(RECORD_INPUT, input);
    tavo_event_loop_run(input->event_loop);
    tavo_crash("InputSrv: event loop returned");
}

// Blocks until the loop has answered, so a call from the loop's own thread, such as from an event
// callback, would wait for itself.
InputAbsoluteState input_get_absolute_state(Input* input) {
    tavo_check(input);
    InputRequest request = {};
    request.type = InputRequestTypeGetAbsState;
    request.lock = tavo_event_flag_alloc();
    // The queue's elements are pointers, so it is the address of this variable that is passed, not
    // that of the request.
    InputRequest* pointer = &request;
    tavo_check(tavo_message_queue_put(input->request_queue, &pointer, TavoWaitForever) == TavoStatusOk);
    tavo_api_lock_wait_unlock(request.lock);
    tavo_event_flag_free(request.lock);
    return request.abs_state;
}

void input_key_press(Input* input, InputKey key) {
    tavo_check(input && key < InputKeyMAX);
    input_key_post(input, key, InputKeyOp::Press);
}

void input_key_release(Input* input, InputKey key) {
    tavo_check(input && key < InputKeyMAX);
    input_key_post(input, key, InputKeyOp::Release);
}

void input_key_toggle(Input* input, InputKey key) {
    tavo_check(input && key < InputKeyMAX);
    input_key_post(input, key, InputKeyOp::Toggle);
}

const char* input_get_key_name(InputKey key) {
    tavo_check(key < InputKeyMAX);
    return input_key_names[key];
}

const char* input_get_type_name(InputType type) {
    tavo_check(type < InputTypeMAX);
    return input_type_names[type];
}
