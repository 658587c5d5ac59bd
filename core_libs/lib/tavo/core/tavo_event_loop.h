/*
 * Declares the loop's interface. A thread allocates a loop, adds subscriptions, timers and
 * callbacks, and then runs it until a stop arrives; run blocks for all that time. Before the loop
 * is freed, its subscriptions must be removed and its timers stopped or freed.
 */
#pragma once

/* The one way a thread waits for work: primitives becoming ready, loop timers, the tick,
 * pended callbacks, custom event bits and stop, all served in the owner thread. */

#include <stdbool.h>
#include <stdint.h>

#include "tavo_event_flag.h"
#include "tavo_event_loop_link.h"
#include "tavo_message_queue.h"
#include "tavo_semaphore.h"
#include "tavo_stream_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Both types are opaque here, so their layout can change without touching the users of this
   header. */
typedef struct TavoEventLoop TavoEventLoop;
typedef struct TavoEventLoopTimer TavoEventLoopTimer;

/* Running lasts from the start of run until it leaves its wait loop; free accepts only a stopped
   loop. */
typedef enum {
    TavoEventLoopStateStopped = 0,
    TavoEventLoopStateRunning = 1,
} TavoEventLoopState;

/* Wake-up bits in notification slot 2 of the owner's task. */
typedef enum {
    /* Stands for the whole waiting list, not for one object; the loop raises it again while items
       remain. */
    TavoEventLoopFlagEvent = 1,
    /* Tested before the others; work named by bits of the same wake-up stays queued for a later
       run. */
    TavoEventLoopFlagStop = 2,
    TavoEventLoopFlagTimer = 4,
    TavoEventLoopFlagPending = 8,
    TavoEventLoopFlagCustom = 16,
} TavoEventLoopFlag;

typedef enum {
    TavoEventLoopTimerTypeOnce = 0,
    TavoEventLoopTimerTypePeriodic = 1,
} TavoEventLoopTimerType;

/* Runs in the owner thread. For a level subscription it should use up what made the object ready,
   or it is called again on a later pass. */
typedef void (*TavoEventLoopEventCallback)(void* object, void* context);
typedef void (*TavoEventLoopTimerCallback)(void* context);
typedef void (*TavoEventLoopTickCallback)(void* context);
typedef void (*TavoEventLoopPendingCallback)(void* context);
/* The argument holds all bits gathered since the last delivery, so setting the same bit twice may
   be seen once. */
typedef void (*TavoEventLoopCustomEventCallback)(uint32_t events, void* context);

/* Owner thread only. */
TavoEventLoop* tavo_event_loop_alloc(void);
void tavo_event_loop_free(TavoEventLoop* loop);
void tavo_event_loop_run(TavoEventLoop* loop);
void tavo_event_loop_tick_set(TavoEventLoop* loop, uint32_t interval, TavoEventLoopTickCallback callback,
                              void* context);
/* The callback is not run inside this call but later by the loop, so the context has to stay valid
   until then. */
void tavo_event_loop_pend_callback(TavoEventLoop* loop, TavoEventLoopPendingCallback callback, void* context);
void tavo_event_loop_set_custom_event_callback(TavoEventLoop* loop, TavoEventLoopCustomEventCallback callback,
                                               void* context);

/* The event value is one direction, optionally combined with the Edge flag, which skips the level
   checks, and the Once flag, which ends the subscription before its callback. */
void tavo_event_loop_object_subscribe(TavoEventLoop* loop, void* object, const TavoEventLoopContract* contract,
                                      TavoEventLoopEvent event, TavoEventLoopEventCallback callback,
                                      void* context);
void tavo_event_loop_subscribe_message_queue(TavoEventLoop* loop, TavoMessageQueue* queue,
                                             TavoEventLoopEvent event, TavoEventLoopEventCallback callback,
                                             void* context);
void tavo_event_loop_subscribe_semaphore(TavoEventLoop* loop, TavoSemaphore* semaphore, TavoEventLoopEvent event,
                                         TavoEventLoopEventCallback callback, void* context);
void tavo_event_loop_subscribe_event_flag(TavoEventLoop* loop, TavoEventFlag* flag, TavoEventLoopEvent event,
                                          TavoEventLoopEventCallback callback, void* context);
void tavo_event_loop_subscribe_stream_buffer(TavoEventLoop* loop, TavoStreamBuffer* stream_buffer,
                                             TavoEventLoopEvent event, TavoEventLoopEventCallback callback,
                                             void* context);
/* The object must be subscribed to this loop, or the check fails; a Once item is already gone when
   its callback runs. */
void tavo_event_loop_unsubscribe(TavoEventLoop* loop, void* object);
bool tavo_event_loop_is_subscribed(TavoEventLoop* loop, void* object);

TavoEventLoopTimer* tavo_event_loop_timer_alloc(TavoEventLoop* loop, TavoEventLoopTimerCallback callback,
                                                TavoEventLoopTimerType type, void* context);
/* Each only queues a request; it takes effect when the loop next applies its requests. */
void tavo_event_loop_timer_start(TavoEventLoopTimer* timer, uint32_t interval_ms);
/* Starts a full new period from the time the request is applied, whether or not the timer is
   active. */
void tavo_event_loop_timer_restart(TavoEventLoopTimer* timer);
void tavo_event_loop_timer_stop(TavoEventLoopTimer* timer);
/* The timer must not be used after this call, even though its memory is released later. */
void tavo_event_loop_timer_free(TavoEventLoopTimer* timer);
uint32_t tavo_event_loop_timer_get_interval(TavoEventLoopTimer* timer);

/* Any thread or interrupt. */
void tavo_event_loop_stop(TavoEventLoop* loop);
/* The bits are stored even if no custom callback is set yet, and are delivered once there is one. */
void tavo_event_loop_set_custom_event(TavoEventLoop* loop, uint32_t events);

#ifdef __cplusplus
}
#endif
