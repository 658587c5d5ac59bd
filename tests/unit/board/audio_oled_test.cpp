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
#include "tavo_hal_spi_config.h"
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
        sim::board::oled_record_transfers(true);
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

// The frame's pixels as the panel shows them: 4-bit levels to 8-bit grey, the left pixel of
// each byte in its low nibble.
std::vector<uint8_t> expand(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> grey;
    for(uint8_t b : frame) {
        grey.push_back(static_cast<uint8_t>((b & 0x0F) * 17));
        grey.push_back(static_cast<uint8_t>((b >> 4) * 17));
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
        sim::board::oled_record_transfers(true);
        const std::vector<uint8_t> frame = test_frame();
        ssd1320_draw(frame.data());
        ASSERT_EQ(sim::board::oled_transfers().size(), 1U);
        expect_frame_transfer(sim::board::oled_transfers()[0], frame);

        // Whole frames stay off the stack: the test thread's stack is bound to its declared size.
        static std::array<uint8_t, 160 * 80> shown;
        shown = sim::board::oled_render();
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
        static const std::array<uint8_t, 160 * 80> dark{};
        shown = sim::board::oled_render();
        EXPECT_EQ(shown, dark);
    });
}

// The data sheet's RAM map: the lower segment of a column address is its low nibble, and the
// driver's remapped segments put column address 0 at the left edge.
TEST(OledTest, LowNibbleIsTheLeftPixel) {
    boardtest::run([] {
        ssd1320_init();
        std::vector<uint8_t> frame(SSD1320_FRAME_SIZE, 0);
        frame[0] = 0x0F;    // row 0: x 0 lit, x 1 dark
        frame[80] = 0xA0;   // row 1: x 0 dark, x 1 at level 10
        frame.back() = 0x30;
        ssd1320_draw(frame.data());
        const auto shown = sim::board::oled_render();
        EXPECT_EQ(shown[0], 255);
        EXPECT_EQ(shown[1], 0);
        EXPECT_EQ(shown[160], 0);
        EXPECT_EQ(shown[161], 170);
        EXPECT_EQ(shown[160 * 80 - 2], 0);
        EXPECT_EQ(shown[160 * 80 - 1], 51);
    });
}

// A command as the driver sends one, for set-ups the driver never makes.
void send_command(const std::vector<uint8_t>& bytes) {
    gpio_back_display_dc.port->BSRR = static_cast<uint32_t>(gpio_back_display_dc.pin) << 16;
    tavo_hal_spi_acquire(&tavo_hal_spi_bus_handle_back_display);
    tavo_hal_spi_bus_tx(&tavo_hal_spi_bus_handle_back_display, bytes.data(), bytes.size(), 100);
    tavo_hal_spi_release(&tavo_hal_spi_bus_handle_back_display);
}

constexpr int oled_width = 160;
constexpr int oled_height = 80;

struct GeometryCase {
    const char* name;
    std::vector<uint8_t> wrong;    // replaces one command of the set-up
    std::vector<uint8_t> restore;  // the set-up's own command
    // The pixel of the upright frame that panel pixel (x, y) shows, or false when it is dark.
    bool (*source)(int& x, int& y);
};

// The driver's set-up shows the frame upright; each wrong geometry command mirrors or shifts it.
TEST(OledTest, GeometryCommandsMapTheFrameToThePanel) {
    const GeometryCase cases[] = {
        {"driver's set-up", {}, {}, [](int&, int&) { return true; }},
        {"no segment remap", {0xA0}, {0xA1}, [](int& x, int&) {
             x = oled_width - 1 - x;
             return true;
         }},
        {"COM scan remapped", {0xC8}, {0xC0}, [](int&, int& y) {
             y = oled_height - 1 - y;
             return true;
         }},
        {"display offset 0", {0xD3, 0x00}, {0xD3, 0x78}, [](int&, int& y) {
             y += 40;
             return y < oled_height;
         }},
        {"start line 8", {0xA2, 0x08}, {0xA2, 0x00}, [](int&, int& y) {
             y += 8;  // RAM rows past the frame were never written
             return y < oled_height;
         }},
        {"multiplex 64", {0xA8, 0x3F}, {0xA8, 0x4F}, [](int&, int& y) { return y < 64; }},
    };
    boardtest::run([&cases] {
        ssd1320_init();
        const std::vector<uint8_t> upright = expand(test_frame());
        ssd1320_draw(test_frame().data());
        for(const GeometryCase& c : cases) {
            if(!c.wrong.empty()) send_command(c.wrong);
            std::vector<uint8_t> expected(upright.size());
            for(int y = 0; y < oled_height; y++) {
                for(int x = 0; x < oled_width; x++) {
                    int sx = x, sy = y;
                    if(c.source(sx, sy)) expected[size_t(y * oled_width + x)] = upright[size_t(sy * oled_width + sx)];
                }
            }
            const auto shown = sim::board::oled_render();
            EXPECT_EQ(std::vector<uint8_t>(shown.begin(), shown.end()), expected) << c.name;
            if(!c.restore.empty()) send_command(c.restore);
        }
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
