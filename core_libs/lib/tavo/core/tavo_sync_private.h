#pragma once

/* Shared by the synchronisation primitives. */

#include <FreeRTOS.h>

#include "tavo_base.h"
#include "tavo_crash.h"
#include "tavo_event_loop_link.h"

inline TavoStatus tavo_sync_wait_failure(uint32_t timeout) {
    return timeout ? TavoStatusErrorTimeout : TavoStatusErrorResource;
}

inline uint32_t tavo_sync_flag_wait_failure(uint32_t timeout) {
    return timeout ? TavoFlagErrorTimeout : TavoFlagErrorResource;
}

inline void tavo_sync_notify(TavoEventLoopLink* link, TavoEventLoopEvent event) {
    TavoCriticalGuard guard;
    tavo_event_loop_link_notify(link, event);
}

inline void tavo_sync_check_unwatched(const TavoEventLoopLink& link) {
    tavo_check(link.item_in == nullptr && link.item_out == nullptr);
}

// The kernel must hand back the object's own address as its handle.
inline void tavo_sync_check_handle(const void* handle, const void* object) {
    tavo_check(handle == object);
}

inline void tavo_sync_yield_from_isr(BaseType_t woken) {
    portYIELD_FROM_ISR(woken);
}
