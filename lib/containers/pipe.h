#pragma once

/* A two-way byte channel between two sides, Alice and Bob: each sends into the other's receive
 * buffer. A side is driven by blocking calls or by an event loop; freeing either side breaks the
 * pipe for the other. */

#include <stdbool.h>
#include <stddef.h>

#include "tavo_event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

typedef struct PipeSide PipeSide;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* side, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* side, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* side, void* context);

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
PipeSideBundle pipe_alloc_ex(size_t alice_capacity, size_t alice_trigger_level, size_t bob_capacity,
                             size_t bob_trigger_level);
PipeState pipe_state(PipeSide* side);
void pipe_free(PipeSide* side);

/* Both block until length bytes moved, or return short once the pipe is broken. */
size_t pipe_send(PipeSide* side, const void* data, size_t length);
size_t pipe_receive(PipeSide* side, void* data, size_t length);
size_t pipe_bytes_available(PipeSide* side);
size_t pipe_spaces_available(PipeSide* side);
/* Bytes this side sent that the other side has not read yet. */
size_t pipe_bytes_unread(PipeSide* side);

/* The calling thread's standard output and input go through the side. */
void pipe_install_as_stdio(PipeSide* side);

void pipe_attach_to_event_loop(PipeSide* side, TavoEventLoop* loop);
void pipe_detach_from_event_loop(PipeSide* side);
void pipe_set_callback_context(PipeSide* side, void* context);
/* event: only the loop's flags (Edge, Once), no direction. */
void pipe_set_data_arrived_callback(PipeSide* side, PipeSideDataArrivedCallback callback, TavoEventLoopEvent event);
void pipe_set_broken_callback(PipeSide* side, PipeSideBrokenCallback callback, TavoEventLoopEvent event);

/* Copies from source to destination (NULL: discards) until terminator arrived; the terminator
 * is consumed, not forwarded. False when the source broke or the destination took less. */
bool pipe_copy_until(PipeSide* source, PipeSide* destination, const char* terminator);

#ifdef __cplusplus
}
#endif
