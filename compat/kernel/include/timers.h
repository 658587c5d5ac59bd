/* Software timers, run by the timer task "TimersSrv" in command order. */
#ifndef TIMERS_H
#define TIMERS_H

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h before timers.h"
#endif

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares software timers whose commands are posted to one timer task. A pdPASS from a command
   therefore means that it was queued, not that it has taken effect. Callbacks and pended functions
   run on that same task, so one that blocks holds up the timers and calls behind it. */
struct tmrTimerControl;
typedef struct tmrTimerControl *TimerHandle_t;
typedef void (*TimerCallbackFunction_t)(TimerHandle_t timer);
typedef void (*PendedFunction_t)(void *param1, uint32_t param2);

/* Created dormant; period > 0. */
TimerHandle_t xTimerCreateStatic(const char *name, TickType_t period, UBaseType_t auto_reload, void *id,
                                 TimerCallbackFunction_t callback, StaticTimer_t *buffer);
/* Commands: queued to the timer task; pdFAIL when the queue stays full for `ticks`. */
BaseType_t xTimerStart(TimerHandle_t timer, TickType_t ticks);
BaseType_t xTimerStop(TimerHandle_t timer, TickType_t ticks);
/* period is the new timer period; ticks is just how long to wait for room in the command queue. */
BaseType_t xTimerChangePeriod(TimerHandle_t timer, TickType_t period, TickType_t ticks); /* also starts */
BaseType_t xTimerReset(TimerHandle_t timer, TickType_t ticks);
BaseType_t xTimerDelete(TimerHandle_t timer, TickType_t ticks);
BaseType_t xTimerStartFromISR(TimerHandle_t timer, BaseType_t *woken);
BaseType_t xTimerStopFromISR(TimerHandle_t timer, BaseType_t *woken);
BaseType_t xTimerChangePeriodFromISR(TimerHandle_t timer, TickType_t period, BaseType_t *woken);
BaseType_t xTimerResetFromISR(TimerHandle_t timer, BaseType_t *woken);
BaseType_t xTimerPendFunctionCall(PendedFunction_t fn, void *param1, uint32_t param2, TickType_t ticks);
/* fn runs later, so whatever param1 points to must still exist then. Event groups use this to move
   set and clear out of interrupts. */
BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t fn, void *param1, uint32_t param2, BaseType_t *woken);
void *pvTimerGetTimerID(TimerHandle_t timer);
void vTimerSetTimerID(TimerHandle_t timer, void *id);
BaseType_t xTimerIsTimerActive(TimerHandle_t timer);
const char *pcTimerGetName(TimerHandle_t timer);
TickType_t xTimerGetPeriod(TimerHandle_t timer);
TickType_t xTimerGetExpiryTime(TimerHandle_t timer);
TaskHandle_t xTimerGetTimerDaemonTaskHandle(void);

#ifdef __cplusplus
}
#endif

#endif
