// The driver and the scan on the models, checked at the LED chain's decoder.
#include <gtest/gtest.h>

#include <vector>

#include <sim/board/board.hpp>
#include <sim/board/front_matrix.hpp>
#include <sim/cpu_model.hpp>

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

volatile int completions = 0;

void count_completion(void*) {
    completions = completions + 1;
}

void start_matrix(uint8_t brightness) {
    completions = 0;
    front_display_scan_init();
    front_display_driver_init(brightness);
    front_display_driver_set_update_callback(count_completion, nullptr);
    front_display_scan_start();
    front_display_driver_start();
}

void send_and_wait(const std::vector<uint8_t>& frame) {
    int before = completions;
    front_display_driver_send_frame(frame.data());
    for (int i = 0; i < 100 && completions == before; i++) tavo_delay_ms(1);
    ASSERT_EQ(completions, before + 1);
}

TEST(FrontDisplayTest, SetUpWritesDecodeToTheChipRegisters) {
    run_board([] {
        start_matrix(100);
        struct Reg {
            int cfg;
            uint16_t value[3];
        };
        const Reg regs[] = {{0, {0x1730, 0x1730, 0x1730}},
                            {1, {0x7FFF, 0x73FF, 0x5FFF}},
                            {2, {0x41F7, 0x41F7, 0x41F7}},
                            {3, {0x4001, 0x4001, 0x4001}}};
        for (const auto& chip : front_matrix().chips) {
            for (const Reg& r : regs) {
                for (int v = 0; v < 3; v++) EXPECT_EQ(chip.cfg[size_t(r.cfg)][size_t(v)], r.value[v]) << r.cfg << v;
            }
            EXPECT_TRUE(chip.operating);
        }
        EXPECT_EQ(front_matrix().bad_commands, 0U);
    });
}

TEST(FrontDisplayTest, StartUpIsTenVsyncFramesThenRowsOnAfterTheEleventh) {
    run_board([] {
        start_matrix(100);
        EXPECT_EQ(completions, 0);
        // Rows light on the next pass after the eleventh completion.
        tavo_delay_ms(1);
        EXPECT_EQ(front_matrix().events, "VFVFVFVFVFVFVFVFVFVFFR");
        EXPECT_EQ(front_matrix().vsyncs, 10U);
        EXPECT_NE(front_matrix().row, sim::board::kRowBlank);
    });
}

TEST(FrontDisplayTest, GreyValuesFollowBrightness) {
    struct Case {
        uint8_t brightness;
        uint16_t grey;
    };
    run_board([] {
        for (Case c : {Case{50, 32767}, Case{0, 0}, Case{100, 65535}}) {
            start_matrix(c.brightness);
            send_and_wait(std::vector<uint8_t>(FRONT_DISPLAY_FRAME_SIZE, 255));
            for (uint16_t g : front_matrix().grey) ASSERT_EQ(g, c.grey) << int(c.brightness);
            front_display_scan_deinit();
            front_display_driver_deinit();
        }
    });
}

TEST(FrontDisplayTest, FramePixelsLandWhereTheyWereDrawn) {
    run_board([] {
        start_matrix(100);
        std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0);
        // Blue at (0, 0), green at (71, 15), red at (30, 7).
        frame[0] = 255;
        frame[(15 * 72 + 71) * 3 + 1] = 255;
        frame[(7 * 72 + 30) * 3 + 2] = 255;
        send_and_wait(frame);
        const auto& grey = front_matrix().grey;
        for (size_t i = 0; i < grey.size(); i++) {
            bool lit = i == 0 || i == (15 * 72 + 71) * 3 + 1 || i == (7 * 72 + 30) * 3 + 2;
            ASSERT_EQ(grey[i], lit ? 65535 : 0) << i;
        }
        EXPECT_EQ(front_matrix().frames, 12U);
    });
}

TEST(FrontDisplayTest, TransferWaitsForTheNextPassAndTakesItsClockTime) {
    run_board([] {
        start_matrix(100);
        uint64_t armed = sim::now_ns();
        send_and_wait(std::vector<uint8_t>(FRONT_DISPLAY_FRAME_SIZE, 1));
        // 13824 bytes at four 50 ns clocks each, after at most one pass and the sync line.
        uint64_t took = sim::now_ns() - armed;
        EXPECT_GE(took, 13824U * 200U);
        EXPECT_LE(took, 13824U * 200U + 432000U + 18000U + 1000000U);
    });
}

}  // namespace
