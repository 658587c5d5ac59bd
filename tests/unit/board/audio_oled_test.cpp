#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <png.h>
#include <unistd.h>

#include <sim/cpu_model.hpp>

#include "board_fixture.hpp"
#include "ns4168.h"
#include "ssd1320.h"
#include "tavo_hal_power.h"
#include "tavo_hal_resources.h"
#include "tavo_kernel.h"

namespace {

using sim::board::OledSegment;

// Low phases of the control pin, in microseconds, from its edges; the pin is low at `start`.
std::vector<uint64_t> low_phases_us(uint64_t start, std::vector<std::pair<uint64_t, bool>> edges) {
    edges.insert(edges.begin(), {start, false});
    std::vector<uint64_t> lows;
    for(size_t i = 1; i < edges.size(); i++) {
        if(!edges[i - 1].second && edges[i].second) lows.push_back((edges[i].first - edges[i - 1].first) / 1000);
    }
    return lows;
}

struct PulseCase {
    Ns4168Hpf hpf;
    std::vector<uint64_t> lows;
};

TEST(AmplifierTest, PowerOnPulseTrainSelectsTheFilter) {
    boardtest::run([] {
        const PulseCase cases[] = {
            {Ns4168Hpf_65Hz, {120, 5, 5, 5}},
            {Ns4168Hpf_28Hz, {120}},
            {Ns4168Hpf_3500Hz, {120, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
        };
        NS4168* amp = ns4168_alloc(&gpio_audio_en);
        ns4168_init(amp);
        for(const PulseCase& c : cases) {
            boardtest::PinLog log(sim::board::net_pin(sim::board::NetRole::RadioStrapAmpCtrl));
            const uint64_t start = sim::now_ns();
            ns4168_power_on(amp, c.hpf);
            EXPECT_EQ(low_phases_us(start, log.edges), c.lows);
            EXPECT_TRUE(log.edges.back().second);
            EXPECT_TRUE(sim::board::amplifier_state().on);
            EXPECT_EQ(sim::board::amplifier_state().pulses, static_cast<int>(c.hpf));
            ns4168_power_off(amp);
            tavo_delay_ms(1);
            EXPECT_FALSE(sim::board::amplifier_state().on);
        }
        ns4168_free(amp);
    });
}

// The strap is the amplifier's pin: a coprocessor restart leaves it analog, and powering the
// amplifier on must make it an output again.
TEST(AmplifierTest, WorksAgainAfterACoprocessorRestart) {
    boardtest::run([] {
        NS4168* amp = ns4168_alloc(&gpio_audio_en);
        ns4168_init(amp);
        ns4168_power_on(amp, Ns4168Hpf_65Hz);
        tavo_hal_power_reset_917(true);
        tavo_delay_ms(1);
        EXPECT_FALSE(sim::board::amplifier_state().on);
        ns4168_power_on(amp, Ns4168Hpf_65Hz);
        EXPECT_TRUE(sim::board::amplifier_state().on);
        EXPECT_EQ(sim::board::amplifier_state().pulses, 4);
        ns4168_free(amp);
    });
}

constexpr uint8_t window[] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};

const std::vector<std::vector<uint8_t>> init_groups = {
    {0xAE}, {0xD5, 0x22}, {0xA8, 0x4F}, {0xD3, 0x78}, {0xA2, 0x00}, {0xA1}, {0xC0}, {0xDA, 0x32},
    {0x81, 0x27}, {0xBC, 0x10}, {0xD9, 0x42}, {0xDB, 0x30}, {0xAD, 0x10}, {0xD8, 0xD5, 0xF0, 0x21},
    {0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F},
    {0x20, 0x00}, {0xA4}, {0xA6},
};

void expect_frame_transfer(const std::vector<OledSegment>& t, const std::vector<uint8_t>& data) {
    ASSERT_EQ(t.size(), 2U);
    EXPECT_FALSE(t[0].data);
    EXPECT_EQ(t[0].bytes, std::vector<uint8_t>(std::begin(window), std::end(window)));
    EXPECT_TRUE(t[1].data);
    EXPECT_EQ(t[1].bytes, data);
}

TEST(OledTest, InitSendsTheTableGroupsThenClearsAndTurnsOn) {
    boardtest::run([] {
        ssd1320_init();
        const auto& transfers = sim::board::oled_transfers();
        ASSERT_EQ(transfers.size(), init_groups.size() + 2);
        for(size_t i = 0; i < init_groups.size(); i++) {
            const std::string where = "group " + std::to_string(i);  // no gtest trace on a core thread
            ASSERT_EQ(transfers[i].size(), 1U) << where;
            EXPECT_FALSE(transfers[i][0].data) << where;
            EXPECT_EQ(transfers[i][0].bytes, init_groups[i]) << where;
        }
        expect_frame_transfer(transfers[init_groups.size()], std::vector<uint8_t>(SSD1320_FRAME_SIZE, 0));
        EXPECT_EQ(transfers.back()[0].bytes, std::vector<uint8_t>{0xAF});
        EXPECT_TRUE(sim::board::oled_is_on());
        EXPECT_EQ(sim::board::oled_contrast(), 0x27);
        ssd1320_set_contrast(0x90);
        EXPECT_EQ(sim::board::oled_contrast(), 0x90);
    });
}

std::vector<uint8_t> test_frame() {
    std::vector<uint8_t> frame(SSD1320_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 7 + i / 80);
    return frame;
}

// The frame's pixels as the panel shows them: 4-bit levels to 8-bit grey.
std::vector<uint8_t> expand(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> grey;
    for(uint8_t b : frame) {
        grey.push_back(static_cast<uint8_t>((b >> 4) * 17));
        grey.push_back(static_cast<uint8_t>((b & 0x0F) * 17));
    }
    return grey;
}

std::vector<uint8_t> read_png(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    std::vector<uint8_t> pixels;
    if(!png_image_begin_read_from_file(&image, path.c_str())) return pixels;
    image.format = PNG_FORMAT_GRAY;
    EXPECT_EQ(image.width, 160U);
    EXPECT_EQ(image.height, 80U);
    pixels.resize(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
    return pixels;
}

TEST(OledTest, DrawnFrameIsTheSnapshot) {
    boardtest::run([] {
        ssd1320_init();
        sim::board::oled_clear_transfers();
        const std::vector<uint8_t> frame = test_frame();
        ssd1320_draw(frame.data());
        ASSERT_EQ(sim::board::oled_transfers().size(), 1U);
        expect_frame_transfer(sim::board::oled_transfers()[0], frame);

        const auto shown = sim::board::oled_render();
        EXPECT_EQ(std::vector<uint8_t>(shown.begin(), shown.end()), expand(frame));
        char path[] = "/tmp/oled-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        std::string error;
        ASSERT_TRUE(sim::board::oled_write_png(path, &error)) << error;
        EXPECT_EQ(read_png(path), expand(frame));
        unlink(path);

        ssd1320_sleep_mode(true);
        EXPECT_EQ(sim::board::oled_render(), (std::array<uint8_t, 160 * 80>{}));
    });
}

TEST(OledTest, FrameSignalRunsOnlyWhileOn) {
    boardtest::run([] {
        ssd1320_init();
        boardtest::PinLog fr(sim::board::net_pin(sim::board::NetRole::OledFr));
        tavo_delay_ms(100);
        EXPECT_GE(fr.rising(), 9);
        ssd1320_sleep_mode(true);
        tavo_delay_ms(2);
        const int before = fr.rising();
        tavo_delay_ms(100);
        EXPECT_EQ(fr.rising(), before);
        EXPECT_FALSE(sim::mcu::pin_level(sim::board::net_pin(sim::board::NetRole::OledFr)));
    });
}

} // namespace
