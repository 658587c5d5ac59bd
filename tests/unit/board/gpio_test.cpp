/*
 * Checks the GPIO driver on the simulated microcontroller: pin levels, pulls, output speed, edge
 * interrupts and the checks that stop wrong calls. Tests configure a pin through the driver, drive
 * its line from the board side with pin_drive or the radio, and read the result from the port,
 * EXTI and PWR registers. Interrupt tests count callbacks in static variables, since the callbacks
 * are lambdas without captures, and call settle where a pending handler must run before the count
 * is read.
 */
#include <gtest/gtest.h>

#include <k31_mcu.h>
#include <sim/cpu.h>

#include "board_fixture.hpp"
#include "tavo_hal_display.h"
#include "tavo_hal_resources.h"

namespace {

using sim::mcu::Drive;
using sim::mcu::pin_of;
using ::testing::ExitedWithCode;

// Lets pending interrupt handlers run.
void settle() {
    sim_cpu_preempt();
}

bool idr(const GpioPin& gpio) {
    return gpio.port->IDR.read() & gpio.pin;
}

void write(const GpioPin& gpio, bool high) {
    // The low half of BSRR sets pins and the high half resets them, so one write changes one pin
    // and leaves the others alone. The cast gives the shift 32 unsigned bits: pin 15, 0x8000,
    // becomes 0x80000000.
    gpio.port->BSRR = high ? gpio.pin : static_cast<uint32_t>(gpio.pin) << 16;
}

// The interrupt line of the coprocessor: open-drain on both sides, pulled up on the board.
struct WiredAnd {
    bool mcu_high;
    bool radio_low;
    bool level;
};
constexpr WiredAnd wired_and[] = {
    {true, false, true},
    {false, false, false},
    {true, true, false},
    {false, true, false},
};

TEST(GpioTest, OpenDrainLineIsTheAndOfBothSides) {
    boardtest::run([] {
        tavo_hal_gpio_init_simple(&gpio_917_irq, GpioModeOutputOpenDrain);
        for(const WiredAnd& w : wired_and) {
            write(gpio_917_irq, w.mcu_high);
            sim::board::radio_drive_irq(w.radio_low);
            EXPECT_EQ(idr(gpio_917_irq), w.level) << w.mcu_high << w.radio_low;
            // The level on the net must agree with what the port's input register reports.
            EXPECT_EQ(sim::mcu::pin_level(pin_of('C', 6)), w.level);
        }
    });
}

// A pin setup, the output latch and an outside driver, with the input level they must give. A
// push-pull low wins over a board driving high, an input ignores the latch, a driver beats the
// pull, and an analog pin reads 0 even when driven high.
struct Levels {
    GpioMode mode;
    GpioPull pull;
    bool odr;
    Drive board;
    bool idr;
};
// PA1 has no chip on it: only the microcontroller and the test drive it.
constexpr Levels levels[] = {
    {GpioModeOutputPushPull, GpioPullNo, true, Drive::None, true},
    {GpioModeOutputPushPull, GpioPullNo, false, Drive::High, false},
    {GpioModeInput, GpioPullUp, false, Drive::None, true},
    {GpioModeInput, GpioPullDown, true, Drive::None, false},
    {GpioModeInput, GpioPullUp, false, Drive::Low, false},
    {GpioModeInput, GpioPullDown, false, Drive::High, true},
    {GpioModeAnalog, GpioPullNo, false, Drive::High, false},
};

TEST(GpioTest, InputRegisterFollowsOutputsDriversAndPulls) {
    boardtest::run([] {
        const GpioPin& pin = gpio_front_display_scan_latch;
        for(const Levels& l : levels) {
            sim::mcu::pin_drive(pin_of('A', 1), l.board);
            // The latch is written before the mode, so a pin that becomes an output starts at the
            // wanted level.
            write(pin, l.odr);
            tavo_hal_gpio_init(&pin, l.mode, l.pull, GpioSpeedLow);
            EXPECT_EQ(idr(pin), l.idr) << int(l.mode) << " " << int(l.pull) << " " << l.odr;
        }
    });
}

// The front display's supply pin is an output whose line still hears its edges.
TEST(GpioTest, SupplyPinHearsItsOwnWrites) {
    boardtest::run([] {
        static int calls;
        tavo_hal_display_power_pin_init();
        tavo_hal_display_power_pin_attach_callback([](void*) { calls++; }, nullptr);
        // Becoming an output that drives low was an edge already.
        settle();
        EXPECT_EQ(calls, 1);
        calls = 0;
        tavo_hal_display_power_enable();
        EXPECT_TRUE(tavo_hal_display_power_pin_read());
        tavo_hal_display_power_disable();
        EXPECT_FALSE(tavo_hal_display_power_pin_read());
        // One call for the rising and one for the falling edge.
        EXPECT_EQ(calls, 2);
        // Edges while masked stay pending; disabling drops them.
        tavo_hal_display_power_pin_interrupt_disable();
        tavo_hal_display_power_enable();
        settle();
        EXPECT_EQ(calls, 2);
        // The second disable is the step under test: it drops the edge latched since the first
        // one, so enabling again delivers nothing and the count stays at 2.
        tavo_hal_display_power_pin_interrupt_disable();
        tavo_hal_display_power_pin_interrupt_enable();
        settle();
        EXPECT_EQ(calls, 2);
        tavo_hal_display_power_disable();
        settle();
        EXPECT_EQ(calls, 3);
        // No rising or falling edge may be left pending after the last handler.
        EXPECT_EQ(EXTI->RPR1.read() | EXTI->FPR1.read(), 0U);
    });
}

TEST(GpioTest, LeavingInterruptUseMasksAndReenteringDoesNotUnmask) {
    boardtest::run([] {
        static int calls;
        const GpioPin& pin = gpio_bq25798_irq;
        tavo_hal_gpio_init(&pin, GpioModeInterruptFall, GpioPullUp, GpioSpeedLow);
        tavo_hal_gpio_add_int_callback(&pin, [](void*) { calls++; }, nullptr);
        sim::mcu::pin_drive(pin_of('C', 0), Drive::Low);
        settle();
        EXPECT_EQ(calls, 1);
        // Releasing the line lets the pull-up raise it, so the next drive to low is a falling edge
        // again.
        sim::mcu::pin_drive(pin_of('C', 0), Drive::None);

        tavo_hal_gpio_init(&pin, GpioModeInput, GpioPullUp, GpioSpeedLow);
        EXPECT_EQ(EXTI->IMR1.read() & pin.pin, 0U);
        EXPECT_EQ(EXTI->FTSR1.read() & pin.pin, 0U);
        tavo_hal_gpio_init(&pin, GpioModeInterruptFall, GpioPullUp, GpioSpeedLow);
        sim::mcu::pin_drive(pin_of('C', 0), Drive::Low);
        settle();
        // Initialising again restores the falling trigger but not the mask bit: the edge is
        // latched in FPR1 and waits. The callback registered earlier is still there and runs once
        // the interrupt is enabled.
        EXPECT_EQ(calls, 1);
        EXPECT_NE(EXTI->FPR1.read() & pin.pin, 0U);
        tavo_hal_gpio_enable_int_callback(&pin);
        settle();
        EXPECT_EQ(calls, 2);
    });
}

TEST(GpioTest, SpeedAboveVeryHighIsIgnored) {
    boardtest::run([] {
        const GpioPin& pin = gpio_front_display_scan_latch;
        tavo_hal_gpio_init(&pin, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh);
        tavo_hal_gpio_init(&pin, GpioModeOutputPushPull, GpioPullNo, static_cast<GpioSpeed>(4));
        // Each pin has two bits in OSPEEDR, so pin 1 sits at bits 2 and 3. A speed of 4 does not
        // fit in two bits and must leave the earlier setting.
        EXPECT_EQ((pin.port->OSPEEDR.read() >> 2) & 3U, static_cast<uint32_t>(GpioSpeedHigh));
        tavo_hal_gpio_init(&pin, GpioModeInput, GpioPullUp, GpioSpeedLow);
        // The pull is set in the PWR registers too, where index 0 is port A; the opposite pull
        // must stay clear.
        EXPECT_NE(PWR->PUCR[0].read() & pin.pin, 0U);
        EXPECT_EQ(PWR->PDCR[0].read() & pin.pin, 0U);
    });
}

// A sequence of wrong calls and the text it must leave on stderr. The steps have no captures,
// which lets them convert to a plain function pointer.
struct Misuse {
    const char* name;
    void (*steps)();
    const char* report;
};
const Misuse misuse[] = {
    {"slot 4 taken by PA4", [] {
         // Pins with the same number on different ports share one EXTI line, so the second
         // registration must be refused.
         tavo_hal_gpio_add_int_callback(&gpio_917_rst, [](void*) {}, nullptr);
         tavo_hal_gpio_add_int_callback(&gpio_back_display_dc, [](void*) {}, nullptr);
     }, "tavo_check failed"},
    {"pull 3", [] { tavo_hal_gpio_init(&gpio_front_display_scan_latch, GpioModeInput, static_cast<GpioPull>(3), GpioSpeedLow); },
     "Incorrect GpioPull"},
    {"alternate function without one", [] {
         tavo_hal_gpio_init(&gpio_front_display_scan_latch, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow);
     }, "tavo_check failed"},
    {"two bits", [] {
         // A pin is a mask with a single bit; 3 names pins 0 and 1 together.
         const GpioPin two = {GPIOA, 3};
         tavo_hal_gpio_init_simple(&two, GpioModeInput);
     }, "tavo_check failed"},
};

TEST(GpioDeathTest, Misuse) {
    for(const Misuse& m : misuse) {
        SCOPED_TRACE(m.name);
        // Each case ends its own child process with code 3, so the loop goes on to the next one.
        EXPECT_EXIT(boardtest::run(m.steps), ExitedWithCode(3), m.report);
    }
}

} // namespace
