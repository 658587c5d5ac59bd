/*
 * Counting and binary semaphores on top of statically allocated FreeRTOS ones, which an event loop
 * can watch as well. Tokens pass through acquire and release, and a success notifies the event
 * loop link of what it made possible: a taken token leaves space (Out), a given one can be taken
 * (In). The contract lets the loop read the present level from get_count and get_space. Inside an
 * interrupt the FromISR kernel calls are used, while alloc and free refuse to run there.
 */
#include "tavo_semaphore.h"

#include <cstdlib>

#include "tavo_port.h"
#include "tavo_sync_private.h"

namespace {

SemaphoreHandle_t handle_of(TavoSemaphore* semaphore) {
    return reinterpret_cast<SemaphoreHandle_t>(&semaphore->container);
}

TavoEventLoopLink* tavo_semaphore_get_link(void* object) {
    tavo_assert(object != nullptr);
    return &static_cast<TavoSemaphore*>(object)->event_loop_link;
}

bool tavo_semaphore_get_level(void* object, TavoEventLoopEvent direction) {
    tavo_assert(object != nullptr);
    auto* semaphore = static_cast<TavoSemaphore*>(object);
    if(direction == TavoEventLoopEventIn) return tavo_semaphore_get_count(semaphore) > 0;
    if(direction == TavoEventLoopEventOut) return tavo_semaphore_get_space(semaphore) > 0;
    tavo_crash(nullptr);
}

} // namespace

const TavoEventLoopContract tavo_semaphore_event_loop_contract = {
    tavo_semaphore_get_link,
    tavo_semaphore_get_level,
};

TavoSemaphore* tavo_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    tavo_check(max_count != 0 && initial_count <= max_count);
    tavo_check(!tavo_port_is_isr());
    auto* semaphore = static_cast<TavoSemaphore*>(malloc(sizeof(TavoSemaphore)));
    semaphore->max_count = max_count;
    if(max_count == 1) {
        tavo_sync_check_handle(xSemaphoreCreateBinaryStatic(&semaphore->container), semaphore);
        // FreeRTOS creates a binary semaphore empty, so an initial count of 1 has to be given by
        // hand; the counting kind takes its initial count at creation.
        if(initial_count == 1) tavo_check(xSemaphoreGive(handle_of(semaphore)) == pdPASS);
    } else {
        tavo_sync_check_handle(
            xSemaphoreCreateCountingStatic(max_count, initial_count, &semaphore->container), semaphore);
    }
    return semaphore;
}

void tavo_semaphore_free(TavoSemaphore* semaphore) {
    tavo_check(semaphore != nullptr);
    tavo_check(!tavo_port_is_isr());
    tavo_sync_check_unwatched(semaphore->event_loop_link);
    vSemaphoreDelete(handle_of(semaphore));
    free(semaphore);
}

TavoStatus tavo_semaphore_acquire(TavoSemaphore* semaphore, uint32_t timeout) {
    tavo_check(semaphore != nullptr);
    if(tavo_port_is_isr()) {
        // An interrupt cannot wait, so a non-zero timeout is refused before the kernel is touched;
        // with 0, an empty semaphore gives TavoStatusErrorResource.
        if(timeout != 0) return TavoStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        const BaseType_t taken = xSemaphoreTakeFromISR(handle_of(semaphore), &woken);
        tavo_sync_yield_from_isr(woken);
        if(taken != pdPASS) return TavoStatusErrorResource;
    } else if(xSemaphoreTake(handle_of(semaphore), timeout) != pdPASS) {
        return tavo_sync_wait_failure(timeout);
    }
    tavo_sync_notify(&semaphore->event_loop_link, TavoEventLoopEventOut);
    return TavoStatusOk;
}

TavoStatus tavo_semaphore_release(TavoSemaphore* semaphore) {
    tavo_check(semaphore != nullptr);
    BaseType_t given;
    if(tavo_port_is_isr()) {
        BaseType_t woken = pdFALSE;
        given = xSemaphoreGiveFromISR(handle_of(semaphore), &woken);
        if(given == pdPASS) tavo_sync_notify(&semaphore->event_loop_link, TavoEventLoopEventIn);
        tavo_sync_yield_from_isr(woken);
    } else {
        // Holds back the task that the give wakes until the notification is done: it could free
        // the semaphore, and the link lies in that memory.
        TavoSchedulerSuspension suspension;
        given = xSemaphoreGive(handle_of(semaphore));
        if(given == pdPASS) tavo_sync_notify(&semaphore->event_loop_link, TavoEventLoopEventIn);
    }
    // The give fails when the count already stands at max_count, so a surplus release adds no
    // token.
    return given == pdPASS ? TavoStatusOk : TavoStatusErrorResource;
}

uint32_t tavo_semaphore_get_count(TavoSemaphore* semaphore) {
    tavo_check(semaphore != nullptr);
    return tavo_port_is_isr() ? uxSemaphoreGetCountFromISR(handle_of(semaphore))
                              : uxSemaphoreGetCount(handle_of(semaphore));
}

uint32_t tavo_semaphore_get_space(TavoSemaphore* semaphore) {
    tavo_check(semaphore != nullptr);
    // With max_count 5 and a count of 2 the space is 3.
    return semaphore->max_count - tavo_semaphore_get_count(semaphore);
}
