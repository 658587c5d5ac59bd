#pragma once

/* The RGB status lights, driven by the radio coprocessor: commands go to it over the link, one
 * at a time and in posting order. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATUS_LIGHTS "status_lights"

typedef enum : uint8_t {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetMax = 4,
} StatusLightsPreset;

typedef struct __attribute__((packed)) {
    uint8_t b;
    uint8_t g;
    uint8_t r;
} Color;

typedef struct __attribute__((packed)) {
    StatusLightsPreset preset;
    Color color;
} StatusLightsCommand;

typedef struct StatusLights StatusLights;

/* With the queue full (the link is down or slow) waits up to 100 ms for room, then drops the
 * command with a log line. */
void status_lights_send_command(StatusLights* status_lights, const StatusLightsCommand* command);
int32_t status_lights_srv(void* context);

#ifdef __cplusplus
}
#endif
