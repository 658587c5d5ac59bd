/* Queues. Semaphores and mutexes (semphr.h) are queues without items. */
#ifndef INC_QUEUE_H
#define INC_QUEUE_H

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h before queue.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct QueueDefinition;
typedef struct QueueDefinition *QueueHandle_t;

/* storage: length * item_size bytes (may be NULL when item_size is 0) */
QueueHandle_t xQueueCreateStatic(UBaseType_t length, UBaseType_t item_size, uint8_t *storage,
                                 StaticQueue_t *buffer);
BaseType_t xQueueSendToBack(QueueHandle_t queue, const void *item, TickType_t ticks);
BaseType_t xQueueSendToBackFromISR(QueueHandle_t queue, const void *item, BaseType_t *woken);
BaseType_t xQueueReceive(QueueHandle_t queue, void *item, TickType_t ticks);
BaseType_t xQueueReceiveFromISR(QueueHandle_t queue, void *item, BaseType_t *woken);
UBaseType_t uxQueueMessagesWaiting(QueueHandle_t queue);
UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t queue);
UBaseType_t uxQueueSpacesAvailable(QueueHandle_t queue);
UBaseType_t uxQueueGetQueueLength(QueueHandle_t queue);
void vQueueDelete(QueueHandle_t queue);       /* nobody may be waiting on it */

#define xQueueSend(q, i, t) xQueueSendToBack((q), (i), (t))
#define xQueueSendFromISR(q, i, w) xQueueSendToBackFromISR((q), (i), (w))

#ifdef __cplusplus
}
#endif

#endif
