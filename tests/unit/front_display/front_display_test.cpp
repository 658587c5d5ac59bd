// The driver and the scan on the models, checked at the LED chain's decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sim/board/board.hpp>
#include <sim/board/front_matrix.hpp>
#include <sim/cpu_model.hpp>
#include <k31_front.h>
#include <sim/mcu/front.hpp>
#include <sim/mcu/mcu.hpp>
#include <sim/mcu/strict.hpp>

#include "front_display_driver.h"
#include "front_display_scan.h"
#include "tavo_fixture.hpp"
#include "tavo_hal_bus.h"
#include "tavo_hal_clock.h"
#include "tavo_hal_gpio.h"
#include "tavo_hal_resources.h"
#include "tavo_hal_display.h"
#include <k31_ll.h>
#include "tavo_hal_interrupt.h"
#include "tavo_hal_dma.h"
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

// Some core activity that has nothing to do with the scan: a register of another peripheral.
void touch_unrelated_register() { (void)TIM8->PSC.read(); }

// Passes that only repeat the last one are not replayed; a row table changed in memory alone
// (no register touched since, or only another peripheral's) still reaches the rows at the
// next pass.
TEST(FrontDisplayTest, ARepeatingScanTakesAChangedRowTable) {
    run_board([] {
        start_matrix(100);
        tavo_delay_ms(5);
        ASSERT_NE(front_matrix().row, sim::board::kRowBlank);
        for (bool busy : {false, true}) {
            for (bool shown : {false, true}) {
                sim_cpu_spin_until(sim::now_ns() + 1000000);
                front_display_scan_output_enable(shown);
                if (busy) touch_unrelated_register();
                sim_cpu_spin_until(sim::now_ns() + 1000000);
                if (busy) touch_unrelated_register();
                EXPECT_EQ(front_matrix().row != sim::board::kRowBlank, shown) << busy;
            }
        }
    });
}

std::vector<uint8_t> row_port_bytes;

// With other activity before every pass, a pass whose engine registers and memory are those of
// the last full one writes the same row bytes again, one per line, without the engine being
// replayed beat by beat: the one full pass here is the one after the row table changed.
TEST(FrontDisplayTest, PassesAfterOtherActivityWriteTheSameRowsWithoutAReplay) {
    run_board([] {
        sim::mcu::spi2_attach(
            [](const uint8_t* bytes, size_t count) { row_port_bytes.insert(row_port_bytes.end(), bytes, bytes + count); });
        start_matrix(100);
        tavo_delay_ms(5);
        front_display_scan_output_enable(false);
        tavo_delay_ms(1);
        front_display_scan_output_enable(true);
        row_port_bytes.clear();
        const uint64_t bursts = sim::mcu::gpdma_bursts();
        const uint64_t end = sim::now_ns() + 20000000;
        while (sim::now_ns() < end) {
            touch_unrelated_register();
            sim_cpu_spin_until(end);
        }
        constexpr size_t kLines = 24;
        EXPECT_EQ(sim::mcu::gpdma_bursts() - bursts, kLines);
        // 20 ms of passes of 24 lines of 18 us each.
        ASSERT_GE(row_port_bytes.size(), 45 * kLines);
        ASSERT_EQ(row_port_bytes.size() % kLines, 0u);
        const std::vector<uint8_t> first(row_port_bytes.begin(), row_port_bytes.begin() + kLines);
        EXPECT_TRUE(std::none_of(first.begin(), first.end(), [](uint8_t b) { return b == sim::board::kRowBlank; }));
        for (size_t at = kLines; at < row_port_bytes.size(); at += kLines) {
            ASSERT_TRUE(std::equal(first.begin(), first.end(), row_port_bytes.begin() + long(at))) << at;
        }
        EXPECT_NE(front_matrix().row, sim::board::kRowBlank);
    });
}

uint64_t scan_block_end_ns = 0;

void note_scan_block_end(void*) {
    for (uint32_t n = 0; n < GPDMA1_CHANNEL_COUNT; n++) LL_DMA_ClearFlag_TC(GPDMA1, n);
    if (!scan_block_end_ns) scan_block_end_ns = sim::now_ns();
}

// The scan timer started again after a repeating scan: its first pass still ends on time while
// the core waits, and raises its block's interrupt there.
TEST(FrontDisplayTest, ARestartedScanEndsItsFirstPassOnTime) {
    run_board([] {
        start_matrix(100);
        tavo_delay_ms(5);
        uint32_t n = 0;
        while (n < GPDMA1_CHANNEL_COUNT && !(k31_gpdma1_channel(n)->CTR2.read() & DMA_CTR2_TRIGPOL)) n++;
        ASSERT_LT(n, GPDMA1_CHANNEL_COUNT);
        const TavoHalInterruptId id = tavo_hal_dma_get_gpdma_interrupt_id(n);
        tavo_hal_interrupt_set_isr_ex(id, TavoHalInterruptPriorityKamiSama, nullptr, nullptr);
        tavo_hal_interrupt_set_isr_ex(id, TavoHalInterruptPriorityKamiSama, note_scan_block_end, nullptr);
        CLEAR_BIT(TIM5->CR1, TIM_CR1_CEN);
        scan_block_end_ns = 0;
        LL_DMA_ClearFlag_TC(GPDMA1, n);
        LL_DMA_EnableIT_TC(GPDMA1, n);
        const uint32_t left = k31_gpdma1_channel(n)->CBR1.read() & DMA_CBR1_BNDT;
        SET_BIT(TIM5->CR1, TIM_CR1_CEN);
        const uint64_t started = sim::now_ns();
        // A wait that touches no register: the clock jumps from event to event.
        while (sim::now_ns() < started + 2000000) sim_cpu_spin_until(started + 2000000);
        // One byte a line of (PSC + 1) x (ARR + 1) = 16 x 180 clocks at 160 MHz; the pass's own
        // beats take a few bus accesses more.
        const uint64_t line_ns = 16 * 180 * 1000 / 160;
        ASSERT_NE(scan_block_end_ns, 0u);
        EXPECT_GE(scan_block_end_ns, started + (left - 1) * line_ns);
        EXPECT_LE(scan_block_end_ns, started + (left - 1) * line_ns + 5000);
    });
}

bool diagnosed(const std::string& part) { return sim::mcu::take_diagnostics(part); }

void pin_as_input(const GpioPin& pin) { tavo_hal_gpio_init_simple(&pin, GpioModeInput); }

// The whole start-up with one of the scan's pins taken out of its function after its set-up.
void rows_stay_dark_without(const GpioPin& pin, const char* diagnostic) {
    front_display_scan_init();
    pin_as_input(pin);
    front_display_driver_init(100);
    front_display_scan_start();
    front_display_driver_start();
    tavo_delay_ms(2);
    EXPECT_FALSE(front_matrix().rows_on);
    EXPECT_TRUE(diagnosed(diagnostic));
}

struct InertCase {
    const char* name;
    void (*check)();
};

// A peripheral without its clock, or a line whose pin is not in its function, moves nothing,
// as on the silicon; the model says why once.
const InertCase inert_cases[] = {
    {"OCTOSPI1 unclocked", [] {
         start_matrix(100);
         const uint32_t frames = front_matrix().frames;
         tavo_hal_bus_disable(TavoHalBusOCTOSPI1);
         EXPECT_EQ(OCTOSPI1->DCR2.read(), 0u);
         front_display_driver_send_frame(std::vector<uint8_t>(FRONT_DISPLAY_FRAME_SIZE, 9).data());
         tavo_delay_ms(10);
         EXPECT_EQ(completions, 0);
         EXPECT_EQ(front_matrix().frames, frames);
         EXPECT_TRUE(diagnosed("OCTOSPI1: register access while"));
     }},
    {"LED data line off its function", [] {
         start_matrix(100);
         const uint32_t frames = front_matrix().frames;
         pin_as_input(gpio_front_display_sdi_ospi_d0);
         // The transfer still takes its clocks; the chips hear nothing of it.
         send_and_wait(std::vector<uint8_t>(FRONT_DISPLAY_FRAME_SIZE, 9));
         EXPECT_EQ(front_matrix().frames, frames);
         EXPECT_TRUE(diagnosed("OCTOSPI1_IO0 needs PB1 in alternate function 10"));
     }},
    {"LED data line moved to another alternate function", [] {
         start_matrix(100);
         const uint32_t frames = front_matrix().frames;
         // Only its function number changes: the pin stays in alternate mode.
         const GpioPin& d0 = gpio_front_display_sdi_ospi_d0;
         const uint32_t shift = 4U * (uint32_t(__builtin_ctz(d0.pin)) % 8U);
         MODIFY_REG(d0.port->AFR[__builtin_ctz(d0.pin) / 8], 0xFU << shift, 9U << shift);
         send_and_wait(std::vector<uint8_t>(FRONT_DISPLAY_FRAME_SIZE, 9));
         EXPECT_EQ(front_matrix().frames, frames);
         EXPECT_TRUE(diagnosed("OCTOSPI1_IO0 needs PB1 in alternate function 10; it is in alternate mode AF9"));
     }},
    {"I/O manager port without IO[3:0]", [] {
         start_matrix(100);
         const uint32_t frames = front_matrix().frames;
         OCTOSPIM->PCR[0] = OCTOSPIM_PCR_CLKEN | OCTOSPIM_PCR_DQSEN;
         send_and_wait(std::vector<uint8_t>(FRONT_DISPLAY_FRAME_SIZE, 9));
         EXPECT_EQ(front_matrix().frames, frames);
         EXPECT_TRUE(diagnosed("OCTOSPIM: port 1 does not carry"));
     }},
    {"row port clock off its function",
     [] { rows_stay_dark_without(gpio_front_display_scan_clk, "SPI2_SCK needs PB13 in alternate function 5"); }},
    {"row latch off its function",
     [] { rows_stay_dark_without(gpio_front_display_scan_latch, "TIM5_CH2 needs PA1 in alternate function 2"); }},
    {"row port clock taken off its function while the scan repeats", [] {
         start_matrix(100);
         tavo_delay_ms(5);
         ASSERT_TRUE(front_matrix().rows_on);
         EXPECT_FALSE(diagnosed("SPI2_SCK"));
         pin_as_input(gpio_front_display_scan_clk);
         tavo_delay_ms(1);
         EXPECT_TRUE(diagnosed("SPI2_SCK needs PB13 in alternate function 5"));
     }},
    {"row port clock gated while the scan repeats", [] {
         start_matrix(100);
         tavo_delay_ms(5);
         tavo_hal_bus_disable(TavoHalBusSPI2);
         tavo_delay_ms(1);
         EXPECT_TRUE(diagnosed("SPI2: register access while"));
     }},
    {"GCLK off its function", [] {
         start_matrix(100);
         send_and_wait(std::vector<uint8_t>(FRONT_DISPLAY_FRAME_SIZE, 255));
         EXPECT_NE(sim::board::front_render()[0], 0);
         pin_as_input(gpio_front_display_gclk);
         const auto dark = sim::board::front_render();
         EXPECT_TRUE(std::all_of(dark.begin(), dark.end(), [](uint8_t v) { return v == 0; }));
         EXPECT_TRUE(diagnosed("TIM8_CH4N needs PB2 in alternate function 3"));
     }},
};

class FrontInert : public testing::TestWithParam<InertCase> {};

TEST_P(FrontInert, NothingMoves) {
    run_board(GetParam().check);
}

INSTANTIATE_TEST_SUITE_P(Models, FrontInert, testing::ValuesIn(inert_cases),
                         [](const testing::TestParamInfo<InertCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; c++) {
                                 if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

}  // namespace
