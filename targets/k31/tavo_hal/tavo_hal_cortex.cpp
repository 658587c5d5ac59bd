#include "tavo_hal_cortex.h"

#include <sim/cpu.h>

#include "tavo_crash.h"

namespace {

constexpr uint32_t tavo_hal_dbgmcu_cr_dbg_stop = 1U << 1;
constexpr uint32_t tavo_hal_dbgmcu_cr_dbg_standby = 1U << 2;

// Placeholder for the debug MCU control register until the microcontroller's register model
// provides it.
volatile uint32_t tavo_hal_dbgmcu_cr;

uint32_t tavo_hal_cortex_cycles(uint32_t microseconds) {
    const uint32_t per_us = tavo_hal_cortex_instructions_per_microsecond();
    tavo_check(per_us != 0 && microseconds < 0xFFFFFFFFU / per_us);
    return microseconds * per_us;
}

// Waits until `cycles` have passed since `start` (once: checks, waits towards the deadline,
// checks again). The counter is read without side effects and the deadline goes to the
// simulated core, so virtual time jumps straight to it and no further.
bool tavo_hal_cortex_wait_until(uint32_t start, uint32_t cycles, bool once) {
    do {
        const uint32_t elapsed = sim_dwt_cyccnt_peek() - start;
        if(elapsed >= cycles) return true;
        const uint64_t remaining_ns = static_cast<uint64_t>(cycles - elapsed) * 1000000000ULL /
                                      sim_cpu_core_clock_hz();
        sim_cpu_spin_until(sim_clock_now_ns() + (remaining_ns ? remaining_ns : 1));
    } while(!once);
    return sim_dwt_cyccnt_peek() - start >= cycles;
}

} // namespace

uint32_t tavo_hal_cortex_instructions_per_microsecond(void) {
    return sim_cpu_core_clock_hz() / 1000000U;
}

void tavo_hal_cortex_delay_us(uint32_t microseconds) {
    const uint32_t cycles = tavo_hal_cortex_cycles(microseconds);
    tavo_hal_cortex_wait_until(sim_dwt_cyccnt_peek(), cycles, false);
}

TavoHalCortexTimer tavo_hal_cortex_timer_get(uint32_t timeout_us) {
    const uint32_t cycles = tavo_hal_cortex_cycles(timeout_us);
    return TavoHalCortexTimer{sim_dwt_cyccnt_peek(), cycles};
}

bool tavo_hal_cortex_timer_is_expired(TavoHalCortexTimer timer) {
    return tavo_hal_cortex_wait_until(timer.start, timer.value, true);
}

void tavo_hal_debug_enable(void) {
    tavo_hal_dbgmcu_cr = tavo_hal_dbgmcu_cr | tavo_hal_dbgmcu_cr_dbg_stop | tavo_hal_dbgmcu_cr_dbg_standby;
}
