/*
 * Declares a queue of fixed-size messages whose state an event loop can watch through the
 * contract.
 */
#pragma once

#include <FreeRTOS.h>
#include <queue.h>

#include "tavo_base.h"
#include "tavo_event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    /* The address of this control structure serves as the FreeRTOS handle, so the struct must not
       be moved or copied while in use. */
    StaticQueue_t container;
    TavoEventLoopLink event_loop_link;
    /* Points just past this struct into the same allocation, so it is not freed separately. */
    uint8_t* buffer;
    uint32_t blocking_callers; /* inside a blocking put or get */
    bool free_pending;         /* freed meanwhile: the last of them releases the memory */
} TavoMessageQueue;

extern const TavoEventLoopContract tavo_message_queue_event_loop_contract;

TavoMessageQueue* tavo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void tavo_message_queue_free(TavoMessageQueue* queue);
TavoStatus tavo_message_queue_put(TavoMessageQueue* queue, const void* msg_ptr, uint32_t timeout);
TavoStatus tavo_message_queue_get(TavoMessageQueue* queue, void* msg_ptr, uint32_t timeout);
uint32_t tavo_message_queue_get_count(TavoMessageQueue* queue);
uint32_t tavo_message_queue_get_space(TavoMessageQueue* queue);

#ifdef __cplusplus
}
#endif
