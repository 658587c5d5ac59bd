/* The screen stream's bookkeeping without the network: what a client's messages, the heartbeat
 * and the frame thread's wake-ups do to a client and to the per-display counts. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StreamClientStateIdle = 0,
    StreamClientStateActive = 1,
    StreamClientStateRequestingPing = 2,
    StreamClientStateWaitingPong = 3,
    StreamClientStateInvalid = 4,
} StreamClientState;

typedef enum {
    ApiStreamingModeIdle = 0,
    ApiStreamingModeSingleScreen = 1,
    ApiStreamingModeDualScreen = 2,
} ApiStreamingMode;

/* A client's display before it chose one. */
#define STREAM_DISPLAY_NONE 2

typedef struct {
    uint8_t display_id; /* 0 front, 1 back, STREAM_DISPLAY_NONE */
    StreamClientState state;
} StreamClientStatus;

typedef struct {
    uint8_t front_clients_count;
    uint8_t back_clients_count;
    ApiStreamingMode mode;
} StreamCounts;

typedef enum {
    StreamWakeupNothing = 0,
    StreamWakeupSendFrame = 1,
    StreamWakeupSendPing = 2,
    StreamWakeupClose = 3,
} StreamWakeupAction;

/* A client asks for `requested` (the JSON value, any number): the text to answer. */
const char* stream_client_request_display(StreamClientStatus* client, StreamCounts* counts, long requested);
/* A PING or PONG from the client: it is alive. */
void stream_client_answered(StreamClientStatus* client);
/* The heartbeat period ended. */
void stream_client_heartbeat(StreamClientStatus* client);
/* A wake-up reached the client while the encoded frame is of `frame_display`. */
StreamWakeupAction stream_client_wakeup(StreamClientStatus* client, uint8_t frame_display);
/* The client leaves: its count goes. */
void stream_counts_remove(StreamCounts* counts, const StreamClientStatus* client);
/* The display the frame thread captures after `current`. */
uint8_t stream_next_display(const StreamCounts* counts, uint8_t current);

#ifdef __cplusplus
}
#endif
