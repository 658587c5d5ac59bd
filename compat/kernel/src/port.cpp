// The port layer: critical sections on BASEPRI, PRIMASK, yields, the SysTick work, hooks.
#include "kernel.hpp"

#include <cstdio>

namespace {

// Until the scheduler starts, exiting a critical section must not unmask: the nesting starts
// at a value no enter/exit pairing reaches 0 from.
constexpr uint32_t kNestingBeforeStart = 0xaaaaaaaa;
uint32_t critical_nesting = kNestingBeforeStart;

}  // namespace

void vPortResetCriticalNesting() { critical_nesting = 0; }

extern "C" void vPortEnterCritical(void) {
    kern::enter();
    KASSERT(!(critical_nesting == 0 && sim_cpu_in_interrupt()), "taskENTER_CRITICAL in an interrupt; use the FROM_ISR form");
    sim_cpu_raise_basepri(SIM_KERNEL_MASK_LEVEL);
    ++critical_nesting;
}

extern "C" void vPortExitCritical(void) {
    KASSERT(critical_nesting != 0, "taskEXIT_CRITICAL without taskENTER_CRITICAL");
    if (--critical_nesting == 0) sim_cpu_set_basepri(0);  // a switch deferred inside happens here
}

extern "C" uint32_t ulPortRaiseBASEPRI(void) {
    kern::enter();
    return sim_cpu_raise_basepri(SIM_KERNEL_MASK_LEVEL);
}

extern "C" void vPortSetBASEPRI(uint32_t mask) { sim_cpu_set_basepri(mask); }

extern "C" void vPortDisableInterrupts(void) { sim_cpu_set_primask(true); }

extern "C" void vPortEnableInterrupts(void) { sim_cpu_set_primask(false); }

extern "C" void vPortYield(void) {
    kern::enter();
    if (sim_cpu_in_interrupt()) {
        sim_cpu_request_switch();
        return;
    }
    kern_yield_current();
}

extern "C" void vPortYieldFromISR(BaseType_t switch_required) {
    if (switch_required) sim_cpu_request_switch();
}

extern "C" BaseType_t xPortIsInsideInterrupt(void) { return sim_cpu_in_interrupt() ? pdTRUE : pdFALSE; }

extern "C" void xPortSysTickHandler(void) {
    uint32_t mask = sim_cpu_raise_basepri(SIM_KERNEL_MASK_LEVEL);
    if (xTaskIncrementTick()) sim_cpu_request_switch();
    sim_cpu_set_basepri(mask);
}

extern "C" uint32_t ulPortGetRunTimeCounterValue(void) { return uint32_t(sim_clock_now_ns() / 1000); }

// Defaults for hooks the hardware layer and the application normally supply.
extern "C" __attribute__((weak)) void vPortSuppressTicksAndSleep(TickType_t) {}

extern "C" __attribute__((weak)) void vAssertCalled(const char *file, int line) {
    fprintf(stderr, "FreeRTOS Assert (%s:%d)\n", file, line);
    fflush(stderr);
    sim_cpu_halt(3);
}
