/*
 * A byte stream buffer whose control data and storage share one allocation, with the bookkeeping
 * that lets it be freed while a blocking caller is still returning.
 */
#pragma once

#include <FreeRTOS.h>
#include <stream_buffer.h>

#include "tavo_base.h"
#include "tavo_event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    /* Has to stay first, as alloc compares the kernel's handle with the address of the object. */
    StaticStreamBuffer_t container;
    TavoEventLoopLink event_loop_link;
    /* Points just behind this struct into the same allocation; not to be freed by itself. */
    uint8_t* buffer;
    /* At least 1; the fill level from which a send notifies the event loop. */
    size_t trigger_level;
    uint32_t blocking_callers; /* inside a blocking send or receive */
    bool free_pending;         /* freed meanwhile: the last of them releases the memory */
} TavoStreamBuffer;

extern const TavoEventLoopContract tavo_stream_buffer_event_loop_contract;

TavoStreamBuffer* tavo_stream_buffer_alloc(size_t size, size_t trigger_level);
void tavo_stream_buffer_free(TavoStreamBuffer* stream_buffer);
size_t tavo_stream_buffer_send(TavoStreamBuffer* stream_buffer, const void* data, size_t length,
                               uint32_t timeout);
size_t tavo_stream_buffer_receive(TavoStreamBuffer* stream_buffer, void* data, size_t length,
                                  uint32_t timeout);
size_t tavo_stream_buffer_bytes_available(TavoStreamBuffer* stream_buffer);
size_t tavo_stream_buffer_spaces_available(TavoStreamBuffer* stream_buffer);

#ifdef __cplusplus
}
#endif
