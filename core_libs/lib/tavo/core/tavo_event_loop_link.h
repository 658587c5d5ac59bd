#pragma once

/* The link between a watchable primitive and the event loops that watch it. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavoEventLoopItem TavoEventLoopItem;

typedef enum {
    TavoEventLoopEventIn = 0x00000001U,
    TavoEventLoopEventOut = 0x00000002U,
    TavoEventLoopEventMask = 0x00000003U,
    TavoEventLoopEventFlagEdge = 0x00000004U,
    TavoEventLoopEventFlagOnce = 0x00000008U,
    TavoEventLoopEventFlagMask = 0xFFFFFFFCU,
} TavoEventLoopEvent;

/* The single In subscriber and the single Out subscriber of one object, from any loop. */
typedef struct {
    TavoEventLoopItem* item_in;
    TavoEventLoopItem* item_out;
} TavoEventLoopLink;

typedef TavoEventLoopLink* (*TavoEventLoopContractGetLink)(void* object);
typedef bool (*TavoEventLoopContractGetLevel)(void* object, TavoEventLoopEvent direction);

typedef struct {
    TavoEventLoopContractGetLink get_link;
    TavoEventLoopContractGetLevel get_level;
} TavoEventLoopContract;

/* Called by the primitives after every successful operation, from any thread or interrupt: In
 * wakes `item_in`, otherwise Out wakes `item_out` (defined by the event loop). */
void tavo_event_loop_link_notify(TavoEventLoopLink* link, TavoEventLoopEvent event);

#ifdef __cplusplus
}
#endif
