// The front matrix's peripherals as strict as the silicon and the LED drivers: the OCTOSPI
// prescaler sets the data clock and with it the transfer time, a data clock above what the
// chips take garbles what they decode, and the timers decide how many grey-scale clocks each
// line gets before its row latch.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <k31_front.h>
#include <sim/board/board.hpp>
#include <sim/board/front_matrix.hpp>
#include <sim/cpu_model.hpp>
#include <sim/mcu/front.hpp>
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
    return sim::mcu::take_diagnostics(part);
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

void send_frame_and_wait(const std::vector<uint8_t>& frame) {
    const int before = completions;
    front_display_driver_send_frame(frame.data());
    for(int i = 0; i < 100 && completions == before; i++) tavo_delay_ms(1);
    ASSERT_EQ(completions, before + 1);
}

void send_and_wait(uint8_t level) {
    send_frame_and_wait(std::vector<uint8_t>(FRONT_DISPLAY_FRAME_SIZE, level));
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

// Each row its own level, so a row showing another's pixels is seen.
std::vector<uint8_t> rows_frame() {
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t(15 + 16 * (i / (FRONT_DISPLAY_WIDTH * 3)));
    return frame;
}

struct GclkCase {
    const char* name;
    void (*alter)();
    uint32_t pulses, in_line;  // the burst as front decode counts it
    bool dark;
};

const GclkCase gclk_cases[] = {
    {"repetition one short", [] { TIM8->RCR = 136; }, 137, 137, false},
    {"repetition two more", [] { TIM8->RCR = 139; }, 140, 140, false},
    {"burst past the row latch", [] { TIM8->PSC = 10; }, 138, 128, false},
    {"line shorter than the burst", [] { TIM5->PSC = 13; }, 138, 123, false},
    {"compare outside the period", [] { TIM8->CCR4 = 2; }, 0, 0, true},
    {"main output off", [] { CLEAR_BIT(TIM8->BDTR, TIM_BDTR_MOE); }, 0, 0, true},
    {"scan timer without its trigger output", [] { TIM5->CR2 = 0; }, 0, 0, true},
};

class StrictGclk : public testing::TestWithParam<GclkCase> {};

// The driver's timers give 138 pulses of 125 ns, ending before the latch at 17.6 us.
TEST_P(StrictGclk, WrongBurstShowsWrongOrDarkTheDriversShowsTheFrame) {
    run_board([] {
        const GclkCase& c = GetParam();
        start_matrix();
        send_frame_and_wait(rows_frame());
        const sim::mcu::GclkBurst right = sim::mcu::tim8_gclk_burst();
        EXPECT_EQ(right.pulses, 138U);
        EXPECT_EQ(right.in_line, 138U);
        const auto shown = sim::board::front_render();
        EXPECT_NE(shown[0], shown[shown.size() - 1]);  // rows differ
        EXPECT_TRUE(sim::mcu::diagnostics().empty());
        c.alter();
        const sim::mcu::GclkBurst burst = sim::mcu::tim8_gclk_burst();
        EXPECT_EQ(burst.pulses, c.pulses);
        EXPECT_EQ(burst.in_line, c.in_line);
        const auto wrong = sim::board::front_render();
        EXPECT_NE(wrong, shown);
        EXPECT_EQ(std::all_of(wrong.begin(), wrong.end(), [](uint8_t v) { return v == 0; }), c.dark);
        if(c.pulses) {
            EXPECT_TRUE(diagnosed("LED drivers: " + std::to_string(c.pulses) + " GCLK pulses a line"));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Timers, StrictGclk, testing::ValuesIn(gclk_cases),
                         [](const testing::TestParamInfo<GclkCase>& info) {
                             std::string name;
                             for(const char* c = info.param.name; *c; c++) {
                                 if(isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

}  // namespace
