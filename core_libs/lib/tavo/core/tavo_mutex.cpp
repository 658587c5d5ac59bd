/*
 * Wraps FreeRTOS mutexes, plain or recursive, behind one struct that remembers its type. Acquire
 * and release read that type to choose the matching kernel call, because the two kinds must not be
 * mixed. A mutex belongs to the thread that took it, so both refuse interrupts with an error
 * status, while the owner can be asked for from either context.
 */
#include "tavo_mutex.h"

#include <cstdlib>

#include <task.h>

#include "tavo_port.h"
#include "tavo_sync_private.h"

namespace {

SemaphoreHandle_t handle_of(TavoMutex* mutex) {
    return reinterpret_cast<SemaphoreHandle_t>(&mutex->container);
}

} // namespace

TavoMutex* tavo_mutex_alloc(TavoMutexType type) {
    tavo_check(!tavo_port_is_isr());
    if(type != TavoMutexTypeNormal && type != TavoMutexTypeRecursive) tavo_crash(nullptr);
    auto* mutex = static_cast<TavoMutex*>(malloc(sizeof(TavoMutex)));
    mutex->type = type;
    // Both kinds live in the container inside the struct, so the kernel allocates nothing.
    SemaphoreHandle_t handle = type == TavoMutexTypeNormal
                                   ? xSemaphoreCreateMutexStatic(&mutex->container)
                                   : xSemaphoreCreateRecursiveMutexStatic(&mutex->container);
    tavo_sync_check_handle(handle, mutex);
    return mutex;
}

void tavo_mutex_free(TavoMutex* mutex) {
    tavo_check(mutex != nullptr);
    tavo_check(!tavo_port_is_isr());
    tavo_sync_check_unwatched(mutex->event_loop_link);
    // The kernel does not free a statically created mutex; its memory goes with the struct below.
    vSemaphoreDelete(handle_of(mutex));
    free(mutex);
}

TavoStatus tavo_mutex_acquire(TavoMutex* mutex, uint32_t timeout) {
    tavo_check(mutex != nullptr);
    if(tavo_port_is_isr()) return TavoStatusErrorISR;
    // The holder may take a recursive mutex again, but must release it as many times before
    // another thread can get it.
    const BaseType_t taken = mutex->type == TavoMutexTypeRecursive
                                 ? xSemaphoreTakeRecursive(handle_of(mutex), timeout)
                                 : xSemaphoreTake(handle_of(mutex), timeout);
    return taken == pdPASS ? TavoStatusOk : tavo_sync_wait_failure(timeout);
}

TavoStatus tavo_mutex_release(TavoMutex* mutex) {
    tavo_check(mutex != nullptr);
    if(tavo_port_is_isr()) return TavoStatusErrorISR;
    // The kernel treats a give by another task as a fault of its own; here it is a refusal.
    if(xSemaphoreGetMutexHolder(handle_of(mutex)) != xTaskGetCurrentTaskHandle()) return TavoStatusErrorResource;
    const BaseType_t given = mutex->type == TavoMutexTypeRecursive
                                 ? xSemaphoreGiveRecursive(handle_of(mutex))
                                 : xSemaphoreGive(handle_of(mutex));
    return given == pdPASS ? TavoStatusOk : TavoStatusErrorResource;
}

// NULL means that nobody holds the mutex. In a thread the answer is lasting only when it names the
// caller, as another owner may change right after.
TavoThreadId tavo_mutex_get_owner(TavoMutex* mutex) {
    tavo_check(mutex != nullptr);
    return tavo_port_is_isr() ? xSemaphoreGetMutexHolderFromISR(handle_of(mutex))
                              : xSemaphoreGetMutexHolder(handle_of(mutex));
}
