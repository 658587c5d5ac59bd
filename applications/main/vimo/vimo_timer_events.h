/* The engine's events on their way from the engine's thread to the application's: a bounded
 * queue that never makes the engine wait. A Tick replaces a Tick still waiting at the end;
 * mode and state changes and interval ends are never dropped and keep the engine's order. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "vimo_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VIMO_TIMER_EVENTS_CAPACITY 16u

typedef struct {
    VimoTimerEvent events[VIMO_TIMER_EVENTS_CAPACITY];
    uint32_t head;
    uint32_t count;
} VimoTimerEvents;

/* Any thread. */
void vimo_timer_events_put(VimoTimerEvents* queue, const VimoTimerEvent* event);
bool vimo_timer_events_take(VimoTimerEvents* queue, VimoTimerEvent* event);
void vimo_timer_events_clear(VimoTimerEvents* queue);

/* The part of the interval gone, 0..1; an empty interval (0 / 0) is 0. */
float vimo_timer_time_fraction(const VimoTimerTime* time);

#ifdef __cplusplus
}
#endif
