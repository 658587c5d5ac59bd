/* Stream buffers: one writer, one reader; a blocked task waits on notification index 0. */
#ifndef STREAM_BUFFER_H
#define STREAM_BUFFER_H

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h before stream_buffer.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct StreamBufferDef_t;
typedef struct StreamBufferDef_t *StreamBufferHandle_t;

/* Holds up to size bytes; storage must be size + 1 bytes. A trigger level of 0 acts as 1. */
StreamBufferHandle_t xStreamBufferCreateStatic(size_t size, size_t trigger_level, uint8_t *storage,
                                               StaticStreamBuffer_t *buffer);
/* Waits until all of data fits or the timeout passes, then writes what fits; returns bytes written. */
size_t xStreamBufferSend(StreamBufferHandle_t sb, const void *data, size_t length, TickType_t ticks);
size_t xStreamBufferSendFromISR(StreamBufferHandle_t sb, const void *data, size_t length, BaseType_t *woken);
/* Waits while empty, until the trigger level or the timeout; returns bytes read. */
size_t xStreamBufferReceive(StreamBufferHandle_t sb, void *data, size_t length, TickType_t ticks);
size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t sb, void *data, size_t length, BaseType_t *woken);
size_t xStreamBufferBytesAvailable(StreamBufferHandle_t sb);
size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t sb);
BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t sb);
BaseType_t xStreamBufferIsFull(StreamBufferHandle_t sb);
void vStreamBufferDelete(StreamBufferHandle_t sb);

#ifdef __cplusplus
}
#endif

#endif
