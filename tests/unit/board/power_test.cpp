/*
 * Runs the hardware layer's power and USB calls on the simulated board and compares the result
 * with what the board model and the registers show. The bodies go through boardtest::run. The
 * coprocessor restart is judged by pin timing, sleep by a count of insomnia requests, and the tick
 * and USB by their interrupt vectors. The limit cases sit in EXPECT_EXIT, which uses a child
 * process, because a failed check ends the program with code 3.
 */
#include <gtest/gtest.h>

#include <k31_mcu.h>
#include <sim/cpu.h>
#include <sim/cpu_model.hpp>

#include "board_fixture.hpp"
#include "tavo_hal_os.h"
#include "tavo_hal_power.h"
#include "tavo_hal_resources.h"
#include "tavo_hal_rtc.h"
#include "tavo_hal_usb.h"
#include "tavo_kernel.h"

namespace {

using ::testing::ExitedWithCode;

// strap_low_ms is the nominal time from the strap's first fall until the pins float; 0 stands for
// a restart that need not pull the strap low at all.
struct RestartCase {
    bool to_dfu;
    uint64_t strap_low_ms;
};
constexpr RestartCase restart_cases[] = {{true, 170}, {false, 0}};

TEST(PowerTest, CoprocessorRestartPinSequence) {
    boardtest::run([] {
        for(const RestartCase& c : restart_cases) {
            const std::string where = c.to_dfu ? "to DFU" : "to firmware";  // no gtest trace on a core thread
            // The log has to exist before the reset call, or the strap's first edge is missed.
            boardtest::PinLog strap(sim::board::net_pin(sim::board::NetRole::RadioStrapAmpCtrl));
            tavo_hal_power_reset_917(c.to_dfu);
            const uint64_t floated = sim::now_ns();
            const auto& restarts = sim::board::radio_restarts();
            ASSERT_FALSE(restarts.empty()) << where;
            const auto& r = restarts.back();
            EXPECT_EQ(r.bootloader, c.to_dfu) << where;
            // A kernel delay lasts at least its time, at most a tick more.
            EXPECT_GE(r.reset_low_ns, 20000000U) << where;
            // 20 ms plus one 1 ms tick, with 0.1 ms to spare.
            EXPECT_LE(r.reset_low_ns, 21100000U) << where;
            // From the first fall to the pins floating (the net's pull-down holds it low then).
            uint64_t strap_low_ns = 0;
            // An edge is a time and a level. Without a fall the result stays 0, which the firmware
            // case accepts.
            for(const auto& e : strap.edges) {
                if(!e.second) {
                    strap_low_ns = floated - e.first;
                    break;
                }
            }
            EXPECT_GE(strap_low_ns, c.strap_low_ms * 1000000U) << where;
            // For DFU this allows 170 to 172.1 ms, for firmware 0 to 2.1 ms.
            EXPECT_LE(strap_low_ns, c.strap_low_ms * 1000000U + 2100000U) << where;
            // MODER has two bits a pin: shift 8 is pin 4, and shift 14 below is pin 7.
            EXPECT_EQ((gpio_917_rst.port->MODER.read() >> 8) & 3U, GPIO_MODER_ANALOG) << where;
            EXPECT_EQ((gpio_917_swo.port->MODER.read() >> 14) & 3U, GPIO_MODER_ANALOG) << where;
        }
    });
}

TEST(PowerTest, InsomniaCounts) {
    boardtest::run([] {
        EXPECT_TRUE(tavo_hal_power_sleep_available());
        // 255 is the highest count accepted; sleep returns only after as many exits as enters.
        for(int i = 0; i < 255; i++) tavo_hal_power_insomnia_enter();
        EXPECT_FALSE(tavo_hal_power_sleep_available());
        for(int i = 0; i < 255; i++) tavo_hal_power_insomnia_exit();
        EXPECT_TRUE(tavo_hal_power_sleep_available());
    });
}

// The 256th enter and an exit at count zero both fail the check, so the count cannot wrap either
// way.
TEST(PowerDeathTest, InsomniaLimits) {
    EXPECT_EXIT(boardtest::run([] {
                    for(int i = 0; i < 256; i++) tavo_hal_power_insomnia_enter();
                }),
                ExitedWithCode(3), "tavo_check failed");
    EXPECT_EXIT(boardtest::run([] { tavo_hal_power_insomnia_exit(); }), ExitedWithCode(3), "tavo_check failed");
}

// SysTick reaches the kernel through the layer's vector, with and without insomnia.
TEST(PowerTest, SysTickDrivesTheKernelThroughTheLayersVector) {
    boardtest::run([] {
        EXPECT_EQ(sim_systick_handler(), &TavoSysTick_Handler);
        tavo_hal_power_insomnia_enter();
        const uint32_t before = tavo_get_tick();
        tavo_delay_ms(10);
        EXPECT_GE(tavo_get_tick() - before, 10U);
        EXPECT_LE(tavo_get_tick() - before, 11U);
        tavo_hal_power_insomnia_exit();
    });
}

TEST(PowerTest, UsbSetUpAndInterrupt) {
    boardtest::run([] {
        // tavo_hal_init's step, on the full clock.
        tavo_hal_usb_init();
        EXPECT_EQ(USB_OTG_HS->GCCFG.read() & USB_OTG_GCCFG_VBDEN, 0U);
        // With VBUS detection off, session valid comes from the override, which needs both its
        // enable and its value bit.
        EXPECT_EQ(USB_OTG_HS->GOTGCTL.read() & (USB_OTG_GOTGCTL_BVALOEN | USB_OTG_GOTGCTL_BVALOVAL),
                  USB_OTG_GOTGCTL_BVALOEN | USB_OTG_GOTGCTL_BVALOVAL);
        EXPECT_EQ(SYSCFG->OTGHSPHYCR.read(), SYSCFG_OTGHSPHYCR_EN | (3U << SYSCFG_OTGHSPHYCR_CLKSEL_Pos));
        // AFR[1] starts at pin 8 with four bits a pin, so shift 16 is pin 12.
        EXPECT_EQ((gpio_usb_dp.port->AFR[1].read() >> 16) & 0xFU, 10U);
        // Static, so that the lambda can count without a capture and still convert to a plain
        // function pointer.
        static int calls;
        tavo_hal_usb_set_irq([](void*) { calls++; }, nullptr);
        EXPECT_TRUE(sim_nvic_is_enabled(OTG_HS_IRQn));
        EXPECT_EQ(sim_nvic_priority(OTG_HS_IRQn), 10U);
        sim::raise_irq(OTG_HS_IRQn);
        sim_cpu_preempt();
        EXPECT_EQ(calls, 1);
        // A null callback also disables the interrupt line.
        tavo_hal_usb_set_irq(nullptr, nullptr);
        EXPECT_FALSE(sim_nvic_is_enabled(OTG_HS_IRQn));
        EXPECT_EQ(tavo_hal_rtc_get_timestamp(), 0U);
    });
}

} // namespace
