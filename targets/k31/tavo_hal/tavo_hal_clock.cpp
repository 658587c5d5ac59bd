/*
 * Raises the chip from its 4 MHz start-up clock to 160 MHz and reports the clock rates of some
 * peripherals. The early init only starts SysTick as a time base without interrupts; the full init
 * then prepares flash, core voltage, crystals, PLL1 and booster before it switches over and
 * restarts the tick. Each wait for the hardware ends in a crash naming the clock if the time runs
 * out. SystemCoreClock follows the change of speed.
 */
#include "tavo_hal_clock.h"

#include <k31_ll.h>

#include "tavo_crash.h"
#include "tavo_hal_bus.h"
#include "tavo_hal_cortex.h"
#include "tavo_log.h"

#define TAG "TavoHalClock"

uint32_t SystemCoreClock = 4000000U;

namespace {

constexpr uint32_t tavo_hal_clock_hse_hz = 16000000U;
constexpr uint32_t tavo_hal_clock_full_hz = 160000000U;
constexpr uint32_t tavo_hal_clock_timeout_us = 100000U;
// A 32.768 kHz crystal may take a second or two at the lowest drive.
constexpr uint32_t tavo_hal_clock_lse_timeout_us = 3000000U;
// The 16 MHz crystal, divided by 1 and multiplied by 10, gives the 160 MHz of
// tavo_hal_clock_full_hz; change them together.
constexpr uint32_t tavo_hal_clock_pll1_n = 10U;
constexpr uint32_t tavo_hal_clock_msi_trim = 16U;
constexpr uint32_t tavo_hal_clock_msik_range_100khz = 15U;

// The start-up has nothing to fall back on: a clock that never comes is fatal, with a name.
template <typename Ready>
void tavo_hal_clock_wait(Ready ready, uint32_t timeout_us, const char* crash_text) {
    const TavoHalCortexTimer timer = tavo_hal_cortex_timer_get(timeout_us);
    while(!ready()) {
        // The condition is tested again after expiry, so a clock that became ready while this code
        // was held up does not count as a timeout.
        if(tavo_hal_cortex_timer_is_expired(timer) && !ready()) tavo_crash(crash_text);
    }
}

void tavo_hal_clock_systick_start(uint32_t hz, bool interrupt) {
    // The counter runs from LOAD down to 0, hence the minus 1: 4 MHz gives 3999 and 160 MHz gives
    // 159999, a period of 1 ms in both cases.
    SysTick->LOAD = hz / 1000U - 1U;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_ENABLE_Msk;
    if(interrupt) SET_BIT(SysTick->CTRL, SysTick_CTRL_TICKINT_Msk);
}

void tavo_hal_clock_pll1_start(void) {
    RCC->PLL1CFGR = (RCC_PLL1CFGR_PLL1SRC_HSE << RCC_PLL1CFGR_PLL1SRC_Pos) |
                    (RCC_PLL1CFGR_PLL1RGE_8_16MHZ << RCC_PLL1CFGR_PLL1RGE_Pos) |
                    (0U << RCC_PLL1CFGR_PLL1M_Pos) | (0U << RCC_PLL1CFGR_PLL1MBOOST_Pos) |
                    RCC_PLL1CFGR_PLL1PEN | RCC_PLL1CFGR_PLL1REN;
    // The divider fields store the value minus one, so N is written as 9 and the zeros for M, P
    // and R mean 1. All of it is set before PLL1 is switched on.
    MODIFY_REG(RCC->PLL1DIVR, RCC_PLL1DIVR_PLL1N | RCC_PLL1DIVR_PLL1P | RCC_PLL1DIVR_PLL1R,
               ((tavo_hal_clock_pll1_n - 1U) << RCC_PLL1DIVR_PLL1N_Pos) |
                   (0U << RCC_PLL1DIVR_PLL1P_Pos) | (0U << RCC_PLL1DIVR_PLL1R_Pos));
    SET_BIT(RCC->CR, RCC_CR_PLL1ON);
    tavo_hal_clock_wait([] { return READ_BIT(RCC->CR, RCC_CR_PLL1RDY) != 0; },
                        tavo_hal_clock_timeout_us, "PLL1 timeout");
}

void tavo_hal_clock_switch_to_pll1(void) {
    // Halving the AHB clock first limits the jump at the switch to 80 MHz.
    MODIFY_REG(RCC->CFGR2, RCC_CFGR2_HPRE, RCC_CFGR2_HPRE_DIV2 << RCC_CFGR2_HPRE_Pos);
    MODIFY_REG(RCC->CFGR1, RCC_CFGR1_SW, RCC_CFGR1_SW_PLL1 << RCC_CFGR1_SW_Pos);
    tavo_hal_clock_wait(
        [] { return READ_BIT(RCC->CFGR1, RCC_CFGR1_SWS) == (RCC_CFGR1_SW_PLL1 << RCC_CFGR1_SWS_Pos); },
        tavo_hal_clock_timeout_us, "SYSCLK switch timeout");
    // Let the PLL settle under the halved AHB clock before it goes to full speed.
    volatile uint32_t countdown = 80;
    // The countdown is volatile so that the compiler cannot drop the empty loop.
    while(countdown > 0) {
        countdown = countdown - 1;
    }
    // Zero in the prescaler fields means undivided, so AHB and the APB buses now run at 160 MHz.
    MODIFY_REG(RCC->CFGR2, RCC_CFGR2_HPRE | RCC_CFGR2_PPRE1 | RCC_CFGR2_PPRE2, 0U);
    MODIFY_REG(RCC->CFGR3, RCC_CFGR3_PPRE3, 0U);
}

void tavo_hal_clock_msik_start(void) {
    // Range and trim are set before MSIKON, so the oscillator starts with its final settings.
    SET_BIT(RCC->ICSCR1, RCC_ICSCR1_MSIRGSEL);
    MODIFY_REG(RCC->ICSCR2, RCC_ICSCR2_MSITRIM0, tavo_hal_clock_msi_trim << RCC_ICSCR2_MSITRIM0_Pos);
    MODIFY_REG(RCC->ICSCR1, RCC_ICSCR1_MSIKRANGE,
               tavo_hal_clock_msik_range_100khz << RCC_ICSCR1_MSIKRANGE_Pos);
    SET_BIT(RCC->CR, RCC_CR_MSIKON);
    tavo_hal_clock_wait([] { return READ_BIT(RCC->CR, RCC_CR_MSIKRDY) != 0; },
                        tavo_hal_clock_timeout_us, "MSIK timeout");
}

} // namespace

void tavo_hal_clock_init_early(void) {
    SystemCoreClock = 4000000U;
    tavo_hal_clock_systick_start(SystemCoreClock, false);
}

void tavo_hal_clock_init(void) {
    // The reload value suits 4 MHz only, so tick interrupts stay off until SysTick is restarted
    // for the new speed.
    CLEAR_BIT(SysTick->CTRL, SysTick_CTRL_TICKINT_Msk);
    tavo_hal_bus_enable(TavoHalBusSYSCFG);
    SET_BIT(PWR->SVMCR, PWR_SVMCR_IO2SV);

    // Flash wait states and core voltage must be in force before the clock rises, or the faster
    // core could read wrong instructions; that is why both are confirmed before going on.
    MODIFY_REG(FLASH->ACR, FLASH_ACR_LATENCY, FLASH_ACR_LATENCY_4WS << FLASH_ACR_LATENCY_Pos);
    tavo_hal_clock_wait(
        [] { return READ_BIT(FLASH->ACR, FLASH_ACR_LATENCY) == (FLASH_ACR_LATENCY_4WS << FLASH_ACR_LATENCY_Pos); },
        tavo_hal_clock_timeout_us, "Flash latency timeout");

    MODIFY_REG(PWR->VOSR, PWR_VOSR_VOS, PWR_VOSR_VOS_RANGE1 << PWR_VOSR_VOS_Pos);
    tavo_hal_clock_wait([] { return READ_BIT(PWR->VOSR, PWR_VOSR_VOSRDY) != 0; },
                        tavo_hal_clock_timeout_us, "VOS timeout");

    SET_BIT(RCC->CR, RCC_CR_HSEON);
    tavo_hal_clock_wait([] { return READ_BIT(RCC->CR, RCC_CR_HSERDY) != 0; },
                        tavo_hal_clock_timeout_us, "HSE timeout");

    MODIFY_REG(RCC->BDCR, RCC_BDCR_LSEDRV, 0U);
    SET_BIT(RCC->BDCR, RCC_BDCR_LSESYSEN);
    SET_BIT(RCC->BDCR, RCC_BDCR_LSEON);
    tavo_hal_clock_wait([] { return READ_BIT(RCC->BDCR, RCC_BDCR_LSERDY) != 0; },
                        tavo_hal_clock_lse_timeout_us, "LSE timeout");

    tavo_hal_clock_pll1_start();
    // Above 55 MHz in range 1 the chip needs its EPOD booster (clocked from PLL1's input).
    SET_BIT(PWR->VOSR, PWR_VOSR_BOOSTEN);
    tavo_hal_clock_wait([] { return READ_BIT(PWR->VOSR, PWR_VOSR_BOOSTRDY) != 0; },
                        tavo_hal_clock_timeout_us, "Booster timeout");
    // Comes only after PLL1 and the booster both report ready.
    tavo_hal_clock_switch_to_pll1();

    SystemCoreClock = tavo_hal_clock_full_hz;
    tavo_hal_clock_systick_start(SystemCoreClock, true);

    SET_BIT(RCC->CR, RCC_CR_HSION);
    tavo_hal_clock_wait([] { return READ_BIT(RCC->CR, RCC_CR_HSIRDY) != 0; },
                        tavo_hal_clock_timeout_us, "HSI16 timeout");

    tavo_hal_clock_msik_start();

    TAVO_LOG_I(TAG, "Init OK");
}

void tavo_hal_clock_deinit_early(void) {
}

// Both supported peripherals take PLL1's P output, and the driver must have selected that source
// before asking. Any other identifier is fatal.
uint32_t tavo_hal_clock_get_freq(TavoHalClockHW hw) {
    switch(hw) {
    case TavoHalClockHwSdMmc12:
        tavo_check(READ_BIT(RCC->CCIPR2, RCC_CCIPR2_SDMMCSEL) != 0);
        break;
    case TavoHalClockHwSAI1:
        tavo_check(READ_BIT(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL) ==
                   (RCC_CCIPR2_SAI1SEL_PLL1P << RCC_CCIPR2_SAI1SEL_Pos));
        break;
    default:
        tavo_crash("Unknown hardware");
    }
    const uint32_t cfgr = RCC->PLL1CFGR.read();
    const uint32_t divr = RCC->PLL1DIVR.read();
    const uint32_t m = ((cfgr & RCC_PLL1CFGR_PLL1M) >> RCC_PLL1CFGR_PLL1M_Pos) + 1U;
    const uint32_t n = ((divr & RCC_PLL1DIVR_PLL1N) >> RCC_PLL1DIVR_PLL1N_Pos) + 1U;
    const uint32_t p = ((divr & RCC_PLL1DIVR_PLL1P) >> RCC_PLL1DIVR_PLL1P_Pos) + 1U;
    tavo_check(((cfgr & RCC_PLL1CFGR_PLL1SRC) >> RCC_PLL1CFGR_PLL1SRC_Pos) == RCC_PLL1CFGR_PLL1SRC_HSE);
    // The registers must still match what tavo_hal_clock_pll1_start wrote, so a change of the PLL
    // settings has to be made here too. The result is 16 MHz / 1 * 10 / 1 = 160 MHz.
    tavo_check(m == 1U && n == tavo_hal_clock_pll1_n && p == 1U);
    return tavo_hal_clock_hse_hz / m * n / p;
}
