/*
 * Sends one of a few fixed colour commands to the status lights through their system record. The
 * record is opened first, its pointer goes into each send, and closing comes last.
 */
#include "vimo_lights.h"

#include "status_lights.h"
#include "tavo_crash.h"
#include "tavo_record.h"

namespace {

// Indexed by VimoStatusLightsType, so the rows must keep its order.
constexpr StatusLightsCommand vimo_status_lights[VimoStatusLightsTypeMax] = {
    {StatusLightsPresetOff, {.b = 0, .g = 0, .r = 0}},
    {StatusLightsPresetStaticColor, {.b = 0, .g = 0, .r = 150}},
    {StatusLightsPresetStaticColor, {.b = 5, .g = 150, .r = 10}},
};

} // namespace

void vimo_lights_send(StatusLights* status_lights, VimoStatusLightsType type) {
    tavo_check(status_lights && type < VimoStatusLightsTypeMax);
    status_lights_send_command(status_lights, &vimo_status_lights[type]);
}

StatusLights* vimo_lights_open(void) {
    return static_cast<StatusLights*>(tavo_record_open(RECORD_STATUS_LIGHTS));
}

void vimo_lights_close(void) {
    tavo_record_close(RECORD_STATUS_LIGHTS);
}
