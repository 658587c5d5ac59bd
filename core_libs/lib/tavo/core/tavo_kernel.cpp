/*
 * Wraps the FreeRTOS scheduler, tick and critical section calls so that the same functions can be
 * used in threads, in interrupts and before the scheduler starts. Where it matters, the calling
 * context is tested first and picks the matching kernel call. A failed FreeRTOS assertion also
 * ends here, as a crash.
 */
#include "tavo_kernel.h"

#include <FreeRTOS.h>
#include <task.h>

#include "tavo_crash.h"
#include "tavo_hal_cortex.h"
#include "tavo_port.h"

namespace {

bool tavo_kernel_is_started() {
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
}

} // namespace

// The path taken is stored in info, because the context may look different at exit; exit needs the
// same info to undo exactly this path.
void __tavo_critical_enter(TavoCriticalInfo* info) {
    info->isrm = 0;
    info->from_isr = tavo_port_is_isr() || tavo_port_is_primask_set();
    info->kernel_running = !info->from_isr && tavo_kernel_is_started();
    if(info->from_isr) {
        info->isrm = taskENTER_CRITICAL_FROM_ISR();
    } else if(info->kernel_running) {
        taskENTER_CRITICAL();
    } else {
        taskDISABLE_INTERRUPTS();
    }
}

void __tavo_critical_exit(TavoCriticalInfo* info) {
    if(info->from_isr) {
        taskEXIT_CRITICAL_FROM_ISR(info->isrm);
    } else if(info->kernel_running) {
        taskEXIT_CRITICAL();
    } else {
        taskENABLE_INTERRUPTS();
    }
}

bool tavo_kernel_is_irq_or_masked(void) {
    return tavo_port_is_isr() || (tavo_kernel_is_started() && tavo_port_is_primask_set());
}

bool tavo_kernel_is_running(void) {
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
}

uint32_t tavo_kernel_get_tick_frequency(void) {
    return configTICK_RATE_HZ;
}

uint32_t tavo_get_tick(void) {
    return tavo_kernel_is_irq_or_masked() ? xTaskGetTickCountFromISR() : xTaskGetTickCount();
}

uint32_t tavo_ms_to_ticks(uint32_t milliseconds) {
    return milliseconds;
}

void tavo_delay_tick(uint32_t ticks) {
    tavo_check(!tavo_kernel_is_irq_or_masked());
    // The idle task must never block, so a delay from it crashes.
    tavo_check(!tavo_kernel_is_started() || xTaskGetCurrentTaskHandle() != xTaskGetIdleTaskHandle());
    if(ticks == 0) {
        taskYIELD();
    } else {
        vTaskDelay(ticks);
    }
}

void tavo_delay_ms(uint32_t milliseconds) {
    if(!tavo_kernel_is_irq_or_masked() && tavo_kernel_is_running()) {
        // One tick is added because the current one is already partly over: 10 ms sleeps 11 ticks.
        // Zero stays a plain yield, and the top two values stay as given, since 0xFFFFFFFF + 1
        // would wrap to 0.
        const bool unchanged = milliseconds == 0 || milliseconds >= 0xFFFFFFFEU;
        tavo_delay_tick(unchanged ? milliseconds : tavo_ms_to_ticks(milliseconds) + 1);
        return;
    }
    for(uint32_t i = 0; i < milliseconds; i++) {
        tavo_hal_cortex_delay_us(1000);
    }
}

void tavo_delay_us(uint32_t microseconds) {
    tavo_hal_cortex_delay_us(microseconds);
}

extern "C" void vAssertCalled(const char*, int) {
    tavo_crash("FreeRTOS Assert");
}
