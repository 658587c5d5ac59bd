// The front matrix's peripherals as strict as the silicon and the LED drivers: the OCTOSPI
// prescaler sets the data clock and with it the transfer time, and a data clock above what the
// chips take garbles what they decode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <k31_front.h>
#include <sim/board/board.hpp>
#include <sim/board/front_matrix.hpp>
#include <sim/cpu_model.hpp>
#include <sim/mcu/strict.hpp>

#include "front_display_driver.h"
#include "front_display_scan.h"
#include "tavo_fixture.hpp"
#include "tavo_hal_clock.h"
#include "tavo_hal_display.h"
#include "tavo_kernel.h"

namespace {

using sim::board::front_matrix;

void run_board(const std::function<void()>& body) {
    tavotest::run_hal(
        [&body] {
            tavo_hal_clock_init();
            tavo_hal_display_power_pin_init();
            tavo_hal_display_power_enable();
            body();
        },
        [] { sim::board::board_init(); });
}

bool diagnosed(const std::string& part) {
    for(const std::string& d : sim::mcu::diagnostics()) {
        if(d.find(part) != std::string::npos) return true;
    }
    return false;
}

volatile int completions = 0;

void count_completion(void*) {
    completions = completions + 1;
}

void start_matrix() {
    completions = 0;
    front_display_scan_init();
    front_display_driver_init(100);
    front_display_driver_set_update_callback(count_completion, nullptr);
    front_display_scan_start();
    front_display_driver_start();
}

void send_and_wait(uint8_t level) {
    const std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, level);
    const int before = completions;
    front_display_driver_send_frame(frame.data());
    for(int i = 0; i < 100 && completions == before; i++) tavo_delay_ms(1);
    ASSERT_EQ(completions, before + 1);
}

void set_prescaler(uint32_t prescaler) {
    OCTOSPI1->DCR2 = prescaler << OCTOSPI_DCR2_PRESCALER_Pos;
}

// Simulated time for `bytes` written to the data register until the clock stops.
uint64_t clocking_ns(uint32_t bytes) {
    const uint64_t from = sim::now_ns();
    for(uint32_t i = 0; i < bytes; i++) OCTOSPI1->DR = 0;
    while(READ_BIT(OCTOSPI1->SR, OCTOSPI_SR_BUSY)) {
    }
    return sim::now_ns() - from;
}

// Four clocks a byte at 160 MHz / (PRESCALER + 1).
TEST(StrictOctospiTest, PrescalerSetsTheTransferTime) {
    run_board([] {
        start_matrix();
        tavo_delay_ms(20);  // the start-up frames are out
        for(uint32_t prescaler : {7U, 15U, 6U}) {
            SCOPED_TRACE(prescaler);
            set_prescaler(prescaler);
            const uint64_t expected = 1000U * 4U * (prescaler + 1U) * 1000U / 160U;  // ns for 1000 bytes
            EXPECT_NEAR(double(clocking_ns(1000)), double(expected), 1000.0);
        }
    });
}

// The driver's 20 MHz data clock decodes; 40 MHz is above what the chips take.
TEST(StrictOctospiTest, DataClockAboveTheChipsLimitGarblesTheFrame) {
    run_board([] {
        start_matrix();
        send_and_wait(255);
        const auto right = front_matrix().grey;
        EXPECT_EQ(right[0], 65535U);
        EXPECT_TRUE(sim::mcu::diagnostics().empty());
        send_and_wait(0);
        set_prescaler(3);
        send_and_wait(255);
        EXPECT_NE(front_matrix().grey, right);
        EXPECT_TRUE(diagnosed("LED drivers: data clock 40000 kHz above their 25000 kHz"));
    });
}

}  // namespace
