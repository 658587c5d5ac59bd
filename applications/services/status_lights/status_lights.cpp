/*
 * Passes light commands from any thread to the coprocessor link. Callers put a four-byte command
 * in a queue, and the service's event loop takes the commands out and sends them through the
 * intercom. A send that waits on the link holds up the loop, so the queue fills and callers begin
 * to wait and then lose commands.
 */
#include "status_lights.h"

#include <cstdlib>

#include "intercom.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_message_queue.h"
#include "tavo_record.h"

#define TAG "StatusLights"

// The struct is sent as raw bytes, one for the preset and three for the colour, so its size is
// part of the link's format.
static_assert(sizeof(StatusLightsCommand) == 4);

namespace {

constexpr uint32_t status_lights_queue_size = 8;
// Long enough for a live link to take the next command, short enough for a caller on a dead one.
constexpr uint32_t status_lights_post_wait_ms = 100;

} // namespace

struct StatusLights {
    TavoEventLoop* event_loop;
    TavoMessageQueue* command_queue;
    Intercom* intercom;
};

namespace {

void status_lights_command_ready(void*, void* context) {
    StatusLights* status_lights = static_cast<StatusLights*>(context);
    StatusLightsCommand command;
    // Takes at most one command per call and does not wait if the queue turns out to be empty.
    if(tavo_message_queue_get(status_lights->command_queue, &command, 0) != TavoStatusOk) return;
    if(intercom_tx(status_lights->intercom, IntercomChannelStatusLights, &command, sizeof command, TavoWaitForever) !=
       sizeof command) {
        tavo_crash("Failed to send data");
    }
}

} // namespace

void status_lights_send_command(StatusLights* status_lights, const StatusLightsCommand* command) {
    tavo_check(status_lights && command);
    // A full queue means a slow or dead link: wait a little for room, then give the command up.
    if(tavo_message_queue_put(status_lights->command_queue, command, tavo_ms_to_ticks(status_lights_post_wait_ms)) !=
       TavoStatusOk) {
        tavo_log_print_format(TavoLogLevelWarn, TAG, "Queue full, command dropped");
    }
}

int32_t status_lights_srv(void*) {
    StatusLights* status_lights = static_cast<StatusLights*>(calloc(1, sizeof(StatusLights)));
    status_lights->event_loop = tavo_event_loop_alloc();
    status_lights->command_queue = tavo_message_queue_alloc(status_lights_queue_size, sizeof(StatusLightsCommand));
    tavo_event_loop_subscribe_message_queue(status_lights->event_loop, status_lights->command_queue,
                                            TavoEventLoopEventIn, status_lights_command_ready, status_lights);
    // The intercom has to be set before the loop runs, since the queue callback uses it, and the
    // record comes after both, so clients find a complete service.
    status_lights->intercom = static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM));
    tavo_record_create(RECORD_STATUS_LIGHTS, status_lights);
    tavo_event_loop_run(status_lights->event_loop);
    tavo_crash("StatusLightsSrv: event loop returned");
}
