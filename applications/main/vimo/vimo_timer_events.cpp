// The engine's thread puts, the application's thread takes: every access is one short critical
// section, so neither ever waits for the other.
#include "vimo_timer_events.h"

#include "tavo_crash.h"
#include "tavo_log.h"

#define TAG "Vimo"

namespace {

VimoTimerEvent& at(VimoTimerEvents* queue, uint32_t index) {
    return queue->events[(queue->head + index) % VIMO_TIMER_EVENTS_CAPACITY];
}

// A full queue (the application stalled for many intervals) gives up its oldest Tick: the
// newer times follow anyway, the changes must all arrive.
bool drop_oldest_tick(VimoTimerEvents* queue) {
    for(uint32_t i = 0; i < queue->count; i++) {
        if(at(queue, i).type != VimoTimerEventTypeTick) continue;
        for(uint32_t j = i; j + 1 < queue->count; j++) at(queue, j) = at(queue, j + 1);
        queue->count--;
        return true;
    }
    return false;
}

// Only changes waiting in a full queue cannot come from the engine (each interval ends once and
// then waits for a request); should they, the newest change of the same kind takes the value.
bool replace_newest_of_kind(VimoTimerEvents* queue, const VimoTimerEvent& event) {
    for(uint32_t i = queue->count; i > 0; i--) {
        if(at(queue, i - 1).type != event.type) continue;
        at(queue, i - 1) = event;
        return true;
    }
    return false;
}

} // namespace

void vimo_timer_events_put(VimoTimerEvents* queue, const VimoTimerEvent* event) {
    tavo_check(queue && event);
    bool merged = false;
    {
        TavoCriticalGuard guard;
        if(event->type == VimoTimerEventTypeTick && queue->count > 0 &&
           at(queue, queue->count - 1).type == VimoTimerEventTypeTick) {
            at(queue, queue->count - 1) = *event;
            return;
        }
        if(queue->count == VIMO_TIMER_EVENTS_CAPACITY) {
            merged = true;
            if(!drop_oldest_tick(queue) && replace_newest_of_kind(queue, *event)) event = nullptr;
        }
        if(event && queue->count < VIMO_TIMER_EVENTS_CAPACITY) at(queue, queue->count++) = *event;
    }
    if(merged) TAVO_LOG_W(TAG, "Timer events merged");
}

bool vimo_timer_events_take(VimoTimerEvents* queue, VimoTimerEvent* event) {
    tavo_check(queue && event);
    TavoCriticalGuard guard;
    if(queue->count == 0) return false;
    *event = at(queue, 0);
    queue->head = (queue->head + 1) % VIMO_TIMER_EVENTS_CAPACITY;
    queue->count--;
    return true;
}

void vimo_timer_events_clear(VimoTimerEvents* queue) {
    tavo_check(queue);
    TavoCriticalGuard guard;
    queue->head = 0;
    queue->count = 0;
}

float vimo_timer_time_fraction(const VimoTimerTime* time) {
    tavo_check(time);
    const uint64_t total = uint64_t(time->elapsed_s) + time->remain_s;
    if(total == 0) return 0.0f;
    return float(double(time->elapsed_s) / double(total));
}
