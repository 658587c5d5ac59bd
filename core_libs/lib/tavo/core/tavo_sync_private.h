#pragma once

/* Shared by the synchronisation primitives. */

#include <FreeRTOS.h>
#include <task.h>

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

// A task that a kernel call wakes runs only once the suspension ends. A call that does not block
// runs with its notification under one: a woken task of higher priority may free the object as
// soon as it runs.
class TavoSchedulerSuspension {
public:
    TavoSchedulerSuspension() { vTaskSuspendAll(); }
    ~TavoSchedulerSuspension() { xTaskResumeAll(); }
    TavoSchedulerSuspension(const TavoSchedulerSuspension&) = delete;
    TavoSchedulerSuspension& operator=(const TavoSchedulerSuspension&) = delete;
};

// A blocking kernel call cannot run suspended, and the task it wakes may free the object before
// the call returns. The free deletes the kernel object at once (the kernel still refuses to delete
// one that tasks wait on) but leaves the memory to the last caller inside such a call, which then
// skips its notification: nobody watches a freed object.
template <class Object, void (*release_memory)(Object*)>
class TavoSyncBlockingCall {
public:
    explicit TavoSyncBlockingCall(Object* object) : object(object) {
        TavoCriticalGuard guard;
        object->blocking_callers++;
    }
    ~TavoSyncBlockingCall() {
        bool last;
        {
            TavoCriticalGuard guard;
            last = --object->blocking_callers == 0 && object->free_pending;
        }
        if(last) release_memory(object);
    }
    TavoSyncBlockingCall(const TavoSyncBlockingCall&) = delete;
    TavoSyncBlockingCall& operator=(const TavoSyncBlockingCall&) = delete;

    // Runs notify unless the object was freed meanwhile.
    template <class Notify>
    void notify_unless_freed(Notify notify) {
        TavoCriticalGuard guard;
        if(!object->free_pending) notify();
    }

private:
    Object* object;
};

// The free of an object that blocking callers may still be inside: true when the memory can go now.
template <class Object>
bool tavo_sync_free_now(Object* object) {
    TavoCriticalGuard guard;
    if(object->blocking_callers == 0) return true;
    object->free_pending = true;
    return false;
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
