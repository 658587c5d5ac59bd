#include "tavo_timer.h"

#include <FreeRTOS.h>
#include <event_groups.h>
#include <task.h>

#include <cstdlib>

#include "tavo_kernel.h"
#include "tavo_sync_private.h"

namespace {

TimerHandle_t handle_of(TavoTimer* timer) {
    return reinterpret_cast<TimerHandle_t>(&timer->container);
}

void tavo_timer_callback(TimerHandle_t handle) {
    auto* timer = static_cast<TavoTimer*>(pvTimerGetTimerID(handle));
    tavo_check(timer != nullptr);
    timer->cb_func(timer->cb_context);
}

bool tavo_timer_in_timer_task() {
    return xTaskGetCurrentTaskHandle() == xTimerGetTimerDaemonTaskHandle();
}

// The timer task would wait for itself to drain its own command queue: from a callback a
// command goes in only when there is room at once, and anything else is misuse.
TickType_t tavo_timer_command_wait() {
    return tavo_timer_in_timer_task() ? 0 : portMAX_DELAY;
}

void tavo_timer_flush_done(void* group, uint32_t) {
    vTaskSuspendAll();
    xEventGroupSetBits(static_cast<EventGroupHandle_t>(group), 1);
    xTaskResumeAll();
}

// The timer task handles its commands in order: once this call has run, so has every command
// queued before it.
void tavo_timer_flush() {
    StaticEventGroup_t storage;
    EventGroupHandle_t group = xEventGroupCreateStatic(&storage);
    tavo_check(xTimerPendFunctionCall(tavo_timer_flush_done, group, 0, portMAX_DELAY) == pdPASS);
    tavo_check(xEventGroupWaitBits(group, 1, pdTRUE, pdTRUE, portMAX_DELAY) == 1);
    vEventGroupDelete(group);
}

} // namespace

TavoTimer* tavo_timer_alloc(TavoTimerCallback callback, TavoTimerType type, void* context) {
    tavo_check(callback != nullptr);
    tavo_check(!tavo_kernel_is_irq_or_masked());
    auto* timer = static_cast<TavoTimer*>(malloc(sizeof(TavoTimer)));
    timer->cb_func = callback;
    timer->cb_context = context;
    // The period is set by every start; the kernel wants one from the start.
    TimerHandle_t handle = xTimerCreateStatic(nullptr, 1, type == TavoTimerTypePeriodic ? pdTRUE : pdFALSE,
                                              timer, tavo_timer_callback, &timer->container);
    tavo_sync_check_handle(handle, timer);
    return timer;
}

void tavo_timer_free(TavoTimer* timer) {
    tavo_check(timer != nullptr);
    tavo_check(!tavo_kernel_is_irq_or_masked());
    tavo_check(!tavo_timer_in_timer_task());
    tavo_check(xTimerDelete(handle_of(timer), portMAX_DELAY) == pdPASS);
    tavo_timer_flush();
    free(timer);
}

TavoStatus tavo_timer_start(TavoTimer* timer, uint32_t ticks) {
    tavo_check(timer != nullptr);
    tavo_check(ticks != TavoWaitForever && ticks != 0);
    if(tavo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        const BaseType_t sent = xTimerChangePeriodFromISR(handle_of(timer), ticks, &woken);
        tavo_sync_yield_from_isr(woken);
        return sent == pdPASS ? TavoStatusOk : TavoStatusErrorResource;
    }
    const TickType_t wait = tavo_timer_command_wait();
    const BaseType_t sent = xTimerChangePeriod(handle_of(timer), ticks, wait);
    tavo_check(sent == pdPASS || wait != 0);
    return sent == pdPASS ? TavoStatusOk : TavoStatusErrorResource;
}

TavoStatus tavo_timer_stop(TavoTimer* timer) {
    tavo_check(timer != nullptr);
    if(tavo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        tavo_check(xTimerStopFromISR(handle_of(timer), &woken) == pdPASS);
        tavo_sync_yield_from_isr(woken);
    } else {
        tavo_check(xTimerStop(handle_of(timer), tavo_timer_command_wait()) == pdPASS);
    }
    return TavoStatusOk;
}
