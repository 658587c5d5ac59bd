#pragma once

/* Keys from the radio coprocessor (buttons, the mode switch, the encoder) as events with press,
 * release, short, long and repeat timing on the pub-sub "input_events", and the absolute state
 * of the buttons and the switch. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INPUT_EVENTS "input_events"
#define RECORD_INPUT "input"

typedef enum : uint8_t {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyStart = 6,
    InputKeyVimo = 7,
    InputKeyStatus = 8,
    InputKeyOff = 9,
    InputKeyApps = 10,
    InputKeySettings = 11,
    InputKeyMAX = 12,
} InputKey;

typedef enum : uint8_t {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5,
} InputType;

typedef struct {
    InputKey key;
    InputType type;
    uint8_t sequence_source;
    uint32_t sequence_number;
} InputEvent;

typedef enum : uint8_t {
    InputSwitchPositionVimo = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
    InputSwitchPositionMAX = 5,
} InputSwitchPosition;

typedef enum : uint8_t {
    InputButtonMaskOk = 1,
    InputButtonMaskBack = 2,
    InputButtonMaskStart = 4,
} InputButtonMask;

typedef struct {
    uint8_t buttons; /* InputButtonMask bits of the buttons held down */
    InputSwitchPosition switch_position;
} InputAbsoluteState;

typedef struct Input Input;

int32_t input_srv(void* context);
InputAbsoluteState input_get_absolute_state(Input* input);
/* Key changes as if from the coprocessor (any thread): press, release, or both at once. */
void input_key_press(Input* input, InputKey key);
void input_key_release(Input* input, InputKey key);
void input_key_toggle(Input* input, InputKey key);
const char* input_get_key_name(InputKey key);
const char* input_get_type_name(InputType type);

#ifdef __cplusplus
}
#endif
