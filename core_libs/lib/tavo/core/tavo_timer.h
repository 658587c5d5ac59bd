/*
 * Software timers on top of FreeRTOS: a callback runs in the timer task once or periodically after
 * each start.
 */
#pragma once

#include <FreeRTOS.h>
#include <timers.h>

#include "tavo_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*TavoTimerCallback)(void* context);

typedef enum {
    TavoTimerTypeOnce = 0,
    TavoTimerTypePeriodic = 1,
} TavoTimerType;

typedef struct {
    /* The kernel's own timer storage, so a TavoTimer must stay at its address until the timer is
       deleted. */
    StaticTimer_t container;
    TavoTimerCallback cb_func;
    void* cb_context;
} TavoTimer;

TavoTimer* tavo_timer_alloc(TavoTimerCallback callback, TavoTimerType type, void* context);
void tavo_timer_free(TavoTimer* timer);
TavoStatus tavo_timer_start(TavoTimer* timer, uint32_t ticks);
TavoStatus tavo_timer_stop(TavoTimer* timer);

#ifdef __cplusplus
}
#endif
