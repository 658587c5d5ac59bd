// The screen stream's client states and display counts.
#include "http_api_stream_state.h"

namespace {

// Tracks each client's state and how many clients watch each display, as plain data without
// network calls or locks. A request makes a client active and moves its count. A heartbeat asks
// for a ping, the next wake-up sends it, and an answer restores the client; a second heartbeat
// without an answer marks it invalid, and the next wake-up closes it. The counts are right only
// while they change together with display_id.
constexpr uint8_t kFront = 0;
constexpr uint8_t kBack = 1;

// Any value other than front lands on the back count, so callers check the display first.
uint8_t& count_of(StreamCounts* counts, uint8_t display) {
    return display == kFront ? counts->front_clients_count : counts->back_clients_count;
}

// With no clients at all the mode is single screen too, not idle.
void update_mode(StreamCounts* counts) {
    const bool both = counts->front_clients_count != 0 && counts->back_clients_count != 0;
    counts->mode = both ? ApiStreamingModeDualScreen : ApiStreamingModeSingleScreen;
}

}  // namespace

extern "C" {

const char* stream_client_request_display(StreamClientStatus* client, StreamCounts* counts, long requested) {
    // Compared before narrowing: 256 cast to uint8_t would pass as display 0.
    if(requested != kFront && requested != kBack) return "Wrong display value";
    const auto display = static_cast<uint8_t>(requested);
    const char* answer = nullptr;
    const bool chosen = client->display_id != STREAM_DISPLAY_NONE;
    if(client->state == StreamClientStateActive && chosen && client->display_id == display) {
        return "Same screen ignore";
    } else if(client->state == StreamClientStateActive && chosen) {
        // Uses the old display_id, so it must run before that is overwritten: going from front to
        // back takes 1 and 0 to 0 and 1.
        count_of(counts, client->display_id)--;
        answer = "Change screen";
    } else if(client->state == StreamClientStateIdle || client->state == StreamClientStateActive) {
        answer = "Start streaming...";
    } else {
        // A client with a ping outstanding also ends here, with its display and the counts
        // unchanged.
        return "Unknown client state";
    }
    count_of(counts, display)++;
    client->display_id = display;
    client->state = StreamClientStateActive;
    update_mode(counts);
    return answer;
}

void stream_client_answered(StreamClientStatus* client) {
    // Even an invalid client recovers if its answer comes before the wake-up that would close it.
    client->state = client->display_id != STREAM_DISPLAY_NONE ? StreamClientStateActive : StreamClientStateIdle;
}

void stream_client_heartbeat(StreamClientStatus* client) {
    const bool missed =
        client->state == StreamClientStateWaitingPong || client->state == StreamClientStateInvalid;
    client->state = missed ? StreamClientStateInvalid : StreamClientStateRequestingPing;
}

StreamWakeupAction stream_client_wakeup(StreamClientStatus* client, uint8_t frame_display) {
    switch(client->state) {
    case StreamClientStateActive:
        // Only active clients get frames, so they pause from the heartbeat until the client
        // answers.
        return client->display_id == frame_display ? StreamWakeupSendFrame : StreamWakeupNothing;
    case StreamClientStateRequestingPing:
        client->state = StreamClientStateWaitingPong;
        return StreamWakeupSendPing;
    case StreamClientStateInvalid:
        return StreamWakeupClose;
    default:
        return StreamWakeupNothing;
    }
}

void stream_counts_remove(StreamCounts* counts, const StreamClientStatus* client) {
    if(client->display_id == kFront || client->display_id == kBack) {
        uint8_t& count = count_of(counts, client->display_id);
        // The guard keeps a count of 0 from wrapping to 255.
        if(count > 0) count--;
    }
    update_mode(counts);
}

uint8_t stream_next_display(const StreamCounts* counts, uint8_t current) {
    switch(counts->mode) {
    case ApiStreamingModeDualScreen:
        return current == kFront ? kBack : kFront;
    case ApiStreamingModeSingleScreen:
        // Without any clients this settles on the back display.
        return counts->front_clients_count == 0 ? kBack : kFront;
    default:
        return current;
    }
}

}  // extern "C"
