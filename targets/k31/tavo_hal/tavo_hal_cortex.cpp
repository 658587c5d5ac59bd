/*
 * Turns the DWT cycle counter into microsecond delays and time-outs, and hands the core over to
 * another image. Times become cycles through SystemCoreClock, so tavo_hal_cortex_init_early has to
 * start the counter first, and a timer taken before a clock change keeps its old cycle count.
 * Delays and timer polls share one wait routine that moves simulated time forward, and
 * TavoHalCortexDeadline chains such timers for longer times. The jump path quiets interrupts and
 * the cache, moves the vector table and ends in tavo_hal_cortex_switch.
 */
#include "tavo_hal_cortex.h"

#include <k31_ll.h>

#include "tavo_crash.h"
#include "tavo_hal_clock.h"

namespace {

uint32_t tavo_hal_cortex_cycles(uint32_t microseconds) {
    const uint32_t per_us = tavo_hal_cortex_instructions_per_microsecond();
    // The product must fit 32 bits: at 160 cycles per microsecond the quotient is 26843545, so
    // 26843544 us is the longest time accepted. A clock under 1 MHz gives 0 and stops here before
    // the division.
    tavo_check(per_us != 0 && microseconds < 0xFFFFFFFFU / per_us);
    return microseconds * per_us;
}

// Waits until `cycles` have passed since `start` (once: checks, waits towards the deadline,
// checks again). The counter is read without side effects and the deadline goes to the
// simulated core, so virtual time jumps straight to it and no further.
bool tavo_hal_cortex_wait_until(uint32_t start, uint32_t cycles, bool once) {
    do {
        // Unsigned subtraction survives a counter wrap: start 0xFFFFFFF0 and a count of 0x10 give
        // 32 cycles.
        const uint32_t elapsed = sim_dwt_cyccnt_peek() - start;
        if(elapsed >= cycles) return true;
        const uint64_t remaining_ns = static_cast<uint64_t>(cycles - elapsed) * 1000000000ULL /
                                      sim_cpu_core_clock_hz();
        // A quotient rounded down to 0 still asks for 1 ns, so the deadline lies after the
        // present.
        sim_cpu_spin_until(sim_clock_now_ns() + (remaining_ns ? remaining_ns : 1));
    } while(!once);
    return sim_dwt_cyccnt_peek() - start >= cycles;
}

} // namespace

void tavo_hal_cortex_init_early(void) {
    SET_BIT(DCB->DEMCR, DCB_DEMCR_TRCENA_Msk | DCB_DEMCR_MON_EN_Msk);
    SET_BIT(DWT->CTRL, DWT_CTRL_CYCCNTENA_Msk);
    DWT->CYCCNT = 0;
    SET_BIT(FLASH->ACR, FLASH_ACR_PRFTEN);
    CLEAR_BIT(ICACHE->CR, ICACHE_CR_WAYSEL);
    SET_BIT(ICACHE->CR, ICACHE_CR_EN);
}

uint32_t tavo_hal_cortex_instructions_per_microsecond(void) {
    return SystemCoreClock / 1000000U;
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

TavoHalCortexDeadline::TavoHalCortexDeadline(uint32_t timeout_ms)
    : remaining_us(uint64_t(timeout_ms) * 1000U) {
    next();
}

bool TavoHalCortexDeadline::expired() {
    if(!tavo_hal_cortex_timer_is_expired(timer)) return false;
    // remaining_us leaves out the chunk now running, so 0 here means the last chunk has run out.
    if(remaining_us == 0) return true;
    next();
    return false;
}

void TavoHalCortexDeadline::next() {
    // One less than the quotient, because the check in tavo_hal_cortex_cycles is strict. At 160
    // cycles per microsecond, 60000 ms is split into 26843544, 26843544 and 6312912 us.
    const uint64_t span = 0xFFFFFFFFU / tavo_hal_cortex_instructions_per_microsecond() - 1U;
    const uint32_t chunk = static_cast<uint32_t>(remaining_us < span ? remaining_us : span);
    timer = tavo_hal_cortex_timer_get(chunk);
    remaining_us -= chunk;
}

void tavo_hal_cortex_system_reset(void) {
    __DSB();
    NVIC_SystemReset();
}

uint32_t tavo_hal_cortex_resolve_jump_address(TavoHalCortexJumpType type) {
    switch(type) {
    case TavoHalCortexJumpDFU:
        return SYSTEM_ROM_BASE;
    case TavoHalCortexJumpSRAM:
        return SRAM1_BASE;
    case TavoHalCortexJumpFlash:
        return FLASH_BASE;
    }
    tavo_crash("Invalid parameter");
}

void tavo_hal_cortex_jump(TavoHalCortexJumpType type) {
    __disable_irq();
    SysTick->CTRL = 0;
    // Five registers of 32 lines each: 160 interrupts are disabled and their pending state dropped
    // before the vector table moves.
    for(uint32_t i = 0; i < 5; i++) {
        NVIC->ICER[i] = 0xFFFFFFFFU;
        NVIC->ICPR[i] = 0xFFFFFFFFU;
    }
    CLEAR_BIT(PWR->UCPDR, PWR_UCPDR_UCPD_DBDIS);
    SET_BIT(ICACHE->CR, ICACHE_CR_CACHEINV);
    while(!READ_BIT(ICACHE->SR, ICACHE_SR_BSYENDF)) {
    }
    ICACHE->FCR = ICACHE_FCR_CBSYENDF;
    CLEAR_BIT(ICACHE->CR, ICACHE_CR_EN);
    const uint32_t address = tavo_hal_cortex_resolve_jump_address(type);
    SCB->VTOR = address;
    (void)SCB->VTOR.read();
    tavo_hal_cortex_switch(address);
}

void tavo_hal_cortex_switch(uint32_t address) {
    __set_BASEPRI(0);
    __ISB();
    // The image's stack pointer and entry are the first two words at `address`; on this
    // board the core model runs (or ends with) the image for us.
    k31_branch(address);
    tavo_crash("Jump failed");
}

void tavo_hal_debug_enable(void) {
    SET_BIT(DBGMCU->CR, DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY);
}

void tavo_hal_debug_disable(void) {
    CLEAR_BIT(DBGMCU->CR, DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY);
}
