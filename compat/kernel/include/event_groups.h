/* Event groups: 24 usable bits (the top byte is the kernel's). */
#ifndef EVENT_GROUPS_H
#define EVENT_GROUPS_H

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h before event_groups.h"
#endif

#include "timers.h"

#ifdef __cplusplus
extern "C" {
#endif

struct EventGroupDef_t;
typedef struct EventGroupDef_t *EventGroupHandle_t;
typedef TickType_t EventBits_t;

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t *buffer);
/* Returns the bits after setting, minus those cleared by the waiters it woke. */
EventBits_t xEventGroupSetBits(EventGroupHandle_t group, EventBits_t bits);
/* Returns the bits before clearing. */
EventBits_t xEventGroupClearBits(EventGroupHandle_t group, EventBits_t bits);
/* Returns the bits when the wait ended (before any clear-on-exit). */
EventBits_t xEventGroupWaitBits(EventGroupHandle_t group, EventBits_t bits, BaseType_t clear_on_exit,
                                BaseType_t wait_for_all, TickType_t ticks);
EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t group);
/* Deferred to the timer task; pdFAIL when its command queue is full. */
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t group, EventBits_t bits, BaseType_t *woken);
BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t group, EventBits_t bits);
void vEventGroupDelete(EventGroupHandle_t group);

#define xEventGroupGetBits(g) xEventGroupClearBits((g), 0)

#ifdef __cplusplus
}
#endif

#endif
