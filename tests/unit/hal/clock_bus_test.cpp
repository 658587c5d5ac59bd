/*
 * Drives the bus-gating and clock-tree calls on the simulated chip and checks what they leave in
 * the RCC, DWT and SysTick registers. Expected failures are table rows: each row's steps run
 * through tavotest::run_hal in a death-test child, which must exit with code 3 and print the row's
 * report. The other tests pass their whole body to the same run_hal, so register reads and driver
 * calls share one booted board.
 */
#include <gtest/gtest.h>

#include <k31_mcu.h>
#include <sim/mcu/mcu.hpp>

#include "tavo_fixture.hpp"
#include "tavo_hal_bus.h"
#include "tavo_hal_clock.h"
#include "tavo_hal_cortex.h"

namespace {

using ::testing::ExitedWithCode;

// The function pointer admits only lambdas without captures. The report is a regular expression
// matched against the child's standard error.
struct BusMisuse {
    const char* name;
    void (*steps)();
    const char* report;
};

const BusMisuse bus_misuse[] = {
    {"enable twice", [] { tavo_hal_bus_enable(TavoHalBusUSART1); tavo_hal_bus_enable(TavoHalBusUSART1); },
     "tavo_check failed"},
    {"reset while off", [] { tavo_hal_bus_reset(TavoHalBusI2C1); }, "tavo_check failed"},
    {"disable while off", [] { tavo_hal_bus_disable(TavoHalBusSPI1); }, "tavo_check failed"},
    {"identifier out of range", [] { tavo_hal_bus_enable(TavoHalBusMAX); }, "tavo_check failed"},
};

TEST(BusDeathTest, ApbPeripheralInTheWrongState) {
    for(const BusMisuse& m : bus_misuse) {
        SCOPED_TRACE(m.name);
        // Each row dies in its own child process, so no row sees the peripheral state another one
        // left.
        EXPECT_EXIT(tavotest::run_hal(m.steps), ExitedWithCode(3), m.report);
    }
}

TEST(BusTest, DisableLeavesInResetSoEnableWorksAgain) {
    tavotest::run_hal([] {
        // USART1 has the same bit in the APB2 enable and reset registers, so one mask serves both.
        const uint32_t usart1 = 1U << 14;
        tavo_hal_bus_enable(TavoHalBusUSART1);
        EXPECT_EQ(RCC->APB2ENR.read() & usart1, usart1);
        EXPECT_EQ(RCC->APB2RSTR.read() & usart1, 0U);
        tavo_hal_bus_reset(TavoHalBusUSART1);
        tavo_hal_bus_disable(TavoHalBusUSART1);
        EXPECT_EQ(RCC->APB2ENR.read() & usart1, 0U);
        EXPECT_EQ(RCC->APB2RSTR.read() & usart1, usart1);
        tavo_hal_bus_enable(TavoHalBusUSART1);
        EXPECT_EQ(RCC->APB2ENR.read() & usart1, usart1);
        // AHB peripherals are not checked; a row without a bit touches nothing.
        tavo_hal_bus_enable(TavoHalBusGPIOA);
        tavo_hal_bus_enable(TavoHalBusGPIOA);
        const uint32_t ahb2 = RCC->AHB2ENR1.read();
        tavo_hal_bus_enable(TavoHalBusPKA);
        EXPECT_EQ(RCC->AHB2ENR1.read(), ahb2);
    });
}

// DWT cycles per simulated millisecond, from two (counter, time) pairs around a delay.
uint32_t cycles_per_ms() {
    const uint32_t c0 = DWT->CYCCNT.read();
    const uint64_t t0 = sim_clock_now_ns();
    tavo_hal_cortex_delay_us(1000);
    const uint32_t c1 = DWT->CYCCNT.read();
    const uint64_t t1 = sim_clock_now_ns();
    // The 32-bit unsigned difference stays right across one counter wrap. It is widened before the
    // multiplication because 160000 cycles times 1000000 is far past 32 bits; divided by 1000000
    // ns it gives 160000 again.
    return static_cast<uint32_t>(static_cast<uint64_t>(c1 - c0) * 1000000U / (t1 - t0));
}

TEST(ClockTest, InitBuildsTheTreeTheCounterFollowsAndFreqReadsIt) {
    tavotest::run_hal([] {
        tavotest::LogCapture log;
        EXPECT_EQ(SystemCoreClock, 4000000U);
        // At 4 MHz a millisecond holds 4000 cycles; the tolerance here and after init is one
        // percent.
        EXPECT_NEAR(cycles_per_ms(), 4000U, 40U);
        tavo_hal_clock_init();
        EXPECT_EQ(SystemCoreClock, 160000000U);
        EXPECT_EQ(sim::mcu::rcc_hclk_hz(), 160000000U);
        EXPECT_NEAR(cycles_per_ms(), 160000U, 1600U);
        // SysTick counts from LOAD down through zero, so a period of 160000 cycles needs a reload
        // of 159999.
        EXPECT_EQ(SysTick->LOAD.read(), 159999U);
        EXPECT_EQ((RCC->CFGR1.read() & RCC_CFGR1_SWS) >> RCC_CFGR1_SWS_Pos, RCC_CFGR1_SW_PLL1);
        EXPECT_NE(log.text.find("TavoHalClock"), std::string::npos);
        EXPECT_NE(log.text.find("Init OK"), std::string::npos);
        // The SD/MMC and SAI drivers select PLL1 P as their kernel clocks.
        SET_BIT(RCC->CCIPR2, RCC_CCIPR2_SDMMCSEL);
        MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL, RCC_CCIPR2_SAI1SEL_PLL1P << RCC_CCIPR2_SAI1SEL_Pos);
        EXPECT_EQ(tavo_hal_clock_get_freq(TavoHalClockHwSdMmc12), 160000000U);
        EXPECT_EQ(tavo_hal_clock_get_freq(TavoHalClockHwSAI1), 160000000U);
    });
}

struct ClockFailure {
    const char* name;
    void (*steps)();
    const char* report;
};

const ClockFailure clock_failures[] = {
    {"SAI1 before the tree exists", [] { tavo_hal_clock_get_freq(TavoHalClockHwSAI1); }, "tavo_check failed"},
    {"member outside the enum", [] { tavo_hal_clock_get_freq(static_cast<TavoHalClockHW>(2)); }, "Unknown hardware"},
    {"missing crystal", [] {
         // The oscillator has to be gone before init runs, because init is what waits for it and
         // reports the timeout.
         sim::mcu::rcc_set_present(sim::mcu::Oscillator::HSE, false);
         tavo_hal_clock_init();
     }, "HSE timeout"},
    {"missing 32 kHz crystal", [] {
         sim::mcu::rcc_set_present(sim::mcu::Oscillator::LSE, false);
         tavo_hal_clock_init();
     }, "LSE timeout"},
};

TEST(ClockDeathTest, BadTreesAndDeadOscillators) {
    for(const ClockFailure& f : clock_failures) {
        SCOPED_TRACE(f.name);
        EXPECT_EXIT(tavotest::run_hal(f.steps), ExitedWithCode(3), f.report);
    }
}

}  // namespace
