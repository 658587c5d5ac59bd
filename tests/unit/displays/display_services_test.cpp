// Both display services with the light sensor and power services on the board's models: frames
// handed to them are checked at the front matrix's stream decoder and at the OLED.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <vector>

#include <sim/board/board.hpp>
#include <sim/board/front_matrix.hpp>
#include <sim/mcu/pins.hpp>

#include "back_display.h"
#include "front_display.h"
#include "front_display_driver.h"
#include "light_sensor.h"
#include "power.h"
#include "storage_fixture.hpp"
#include "tavo_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "toolbox/json_config.h"

namespace {

using Frame = std::vector<uint8_t>;
using sim::board::front_matrix;

struct Services {
    FrontDisplaySrv* front;
    BackDisplaySrv* back;
};

void start(const char* name, const char* appid, int32_t (*entry)(void*)) {
    tavotest::spawn(name, TavoThreadPriorityNormal, [entry] { entry(nullptr); }, appid, 16384);
}

// Boots with the storage service on a card holding `files` (card path -> text) and starts the
// power, light sensor and both display services as the firmware does (after `board_setup`
// has changed the board), then runs body.
void run(const std::vector<std::pair<std::string, std::string>>& files, const std::function<void(Services&)>& body,
         const std::function<void()>& board_setup = {}) {
    storagetest::Boot boot;
    boot.image = storagetest::make_card();
    const std::string dir = storagetest::temp_dir();
    for(size_t i = 0; i < files.size(); i++) {
        const std::string host = dir + "/file" + std::to_string(i);
        std::ofstream(host) << files[i].second;
        const std::string& path = files[i].first;
        for(size_t slash = path.find('/', 5); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            storagetest::cardtool("mkdir " + boot.image + " " + path.substr(0, slash) + " >/dev/null 2>&1");
        }
        EXPECT_EQ(storagetest::cardtool("put " + boot.image + " " + host + " " + path), 0);
    }
    storagetest::run(boot, [&](Storage*) {
        sim::board::board_init();
        if(board_setup) board_setup();
        json_config_install_heap_hooks();
        start("PowerSrv", "power", power_srv_app);
        start("BackDisplaySrv", "back_display", back_display_srv);
        start("FrontDisplaySrv", "front_display", front_display_srv);
        start("LightSensorSrv", "light_sensor", light_sensor_srv);
        Services services = {static_cast<FrontDisplaySrv*>(tavo_record_open(RECORD_FRONT_DISPLAY)),
                             static_cast<BackDisplaySrv*>(tavo_record_open(RECORD_BACK_DISPLAY))};
        body(services);
    });
}

// Waits (simulated time) until `done`, at most `ms`.
bool wait_for(const std::function<bool()>& done, uint32_t ms = 2000) {
    for(uint32_t t = 0; t < ms && !done(); t += 5) tavo_delay_ms(5);
    return done();
}

std::array<uint16_t, 256> gamma_at(uint8_t brightness) {
    std::array<uint16_t, 256> lut{};
    front_display_gamma_lut_generate(lut.data(), brightness, 0.35f);
    return lut;
}

// The decoder's grey values for `frame` at `brightness`.
std::vector<uint16_t> decoded(const Frame& frame, uint8_t brightness) {
    const auto lut = gamma_at(brightness);
    std::vector<uint16_t> grey(frame.size());
    for(size_t i = 0; i < frame.size(); i++) grey[i] = lut[frame[i]];
    return grey;
}

bool front_shows(const std::vector<uint16_t>& grey) {
    const auto& g = front_matrix().grey;
    return std::equal(grey.begin(), grey.end(), g.begin());
}

// Every channel of every pixel different, none of it symmetric.
Frame front_pattern() {
    Frame frame(FRONT_DISPLAY_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 37 + i / 216);
    return frame;
}

// An 8-bit grey frame whose left and right pixels of each pair differ.
Frame back_pattern(uint8_t seed) {
    Frame frame(BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>((i % 2 ? 0x10 : 0xE0) + i * 3 + seed);
    return frame;
}

// What the OLED shows for an 8-bit frame: each pixel's upper four bits, as grey.
std::vector<uint8_t> back_shown(const Frame& frame) {
    std::vector<uint8_t> out(frame.size());
    for(size_t i = 0; i < frame.size(); i++) out[i] = static_cast<uint8_t>((frame[i] >> 4) * 17);
    return out;
}

bool back_shows(const std::vector<uint8_t>& expected) {
    const auto shown = sim::board::oled_render();
    return std::equal(expected.begin(), expected.end(), shown.begin());
}

// DATA0 counts (DATA1 dark) that the sensor driver reads as the middle of a light level.
uint16_t counts_for_level(int level) {
    const double lux = 10.0 * std::pow(1000.0, level / 10.0);
    return static_cast<uint16_t>(std::lround(lux / (1.29 * 102.6 / 102.5696)));
}

TEST(DisplayServicesTest, FramesReachBothPanels) {
    run({}, [](Services& s) {
        ASSERT_TRUE(wait_for([] { return front_matrix().rows_on; }));
        front_display_set_brightness(s.front, 50);
        const Frame front = front_pattern();
        front_display_draw(s.front, front.data());
        EXPECT_TRUE(wait_for([&] { return front_shows(decoded(front, 50)); }));
        EXPECT_EQ(front_matrix().bad_commands, 0u);

        const Frame back = back_pattern(0);
        back_display_draw(s.back, back.data());
        EXPECT_TRUE(wait_for([&] { return back_shows(back_shown(back)); }));
    });
}

TEST(DisplayServicesTest, ChannelFullAtHalfBrightnessAndDarkAtZero) {
    run({}, [](Services& s) {
        ASSERT_TRUE(wait_for([] { return front_matrix().rows_on; }));
        const Frame full(FRONT_DISPLAY_FRAME_SIZE, 255);
        front_display_set_brightness(s.front, 50);
        front_display_draw(s.front, full.data());
        EXPECT_TRUE(wait_for([] { return front_matrix().grey[0] == 32767 && front_matrix().grey.back() == 32767; }));
        // A new brightness re-sends the last frame without a new draw.
        front_display_set_brightness(s.front, 0);
        EXPECT_TRUE(wait_for([] { return front_shows(std::vector<uint16_t>(FRONT_DISPLAY_FRAME_SIZE, 0)); }));
    });
}

// The supply net pulled low as a board fault would: the matrix stops; back high, the service
// runs the power reset and the whole start-up again and sends the last frame without a draw.
TEST(DisplayServicesTest, SupplyCycleRunsTheStartUpAgainAndResendsTheLastFrame) {
    run({}, [](Services& s) {
        ASSERT_TRUE(wait_for([] { return front_matrix().rows_on; }));
        front_display_set_brightness(s.front, 100);
        const Frame front = front_pattern();
        front_display_draw(s.front, front.data());
        ASSERT_TRUE(wait_for([&] { return front_shows(decoded(front, 100)); }));
        const sim::mcu::Pin supply = sim::board::net_pin(sim::board::NetRole::FrontDisplayPower);
        sim::mcu::pin_force(supply, sim::mcu::Drive::Low);
        EXPECT_TRUE(wait_for([] { return !front_matrix().powered; }));
        tavo_delay_ms(20);
        sim::mcu::pin_force(supply, sim::mcu::Drive::None);
        EXPECT_TRUE(wait_for([&] { return front_matrix().rows_on && front_shows(decoded(front, 100)); }));
        EXPECT_EQ(front_matrix().events.substr(0, 22), "VFVFVFVFVFVFVFVFVFVFFR");
        EXPECT_GE(front_matrix().frames, 12u);  // the eleven of the start-up, then the last frame
    });
}

bool front_started() {
    const auto& m = front_matrix();
    return m.powered && m.rows_on &&
           std::all_of(m.chips.begin(), m.chips.end(), [](const auto& chip) { return chip.operating; });
}

void supply_dip(uint32_t ms) {
    const sim::mcu::Pin supply = sim::board::net_pin(sim::board::NetRole::FrontDisplayPower);
    sim::mcu::pin_force(supply, sim::mcu::Drive::Low);
    tavo_delay_ms(ms);
    sim::mcu::pin_force(supply, sim::mcu::Drive::None);
}

// A second dip at any point of the start-up a supply cycle runs (the power reset's low and high
// halves, the set-up, the black frames, just after): the panel ends started with the last frame.
TEST(DisplayServicesTest, ASupplyDipDuringTheStartUpEndsWithThePanelStartedAgain) {
    run({}, [](Services& s) {
        ASSERT_TRUE(wait_for(front_started));
        front_display_set_brightness(s.front, 100);
        const Frame front = front_pattern();
        front_display_draw(s.front, front.data());
        ASSERT_TRUE(wait_for([&] { return front_shows(decoded(front, 100)); }));
        for(uint32_t after : {10u, 60u, 101u, 110u, 125u, 140u, 170u, 250u}) {
            supply_dip(20);
            tavo_delay_ms(after);
            supply_dip(2);
            EXPECT_TRUE(wait_for([&] { return front_started() && front_shows(decoded(front, 100)); })) << after;
        }
    });
}

// Without the charger the battery is not reported ready: the matrix waits until its supply
// reports on, whatever the pin's set-up left pending.
TEST(DisplayServicesTest, WithoutTheChargerTheMatrixStartsOnlyWhenItsSupplyReportsOn) {
    run({}, [](Services& s) {
        tavo_delay_ms(1000);
        EXPECT_EQ(front_matrix().frames, 0u);
        EXPECT_FALSE(front_matrix().chips[0].operating);
        const Frame front = front_pattern();
        front_display_set_brightness(s.front, 100);
        front_display_draw(s.front, front.data());
        supply_dip(20);
        EXPECT_TRUE(wait_for([&] { return front_started() && front_shows(decoded(front, 100)); }));
    }, [] { sim::board::charger_set_present(false); });
}

TEST(DisplayServicesTest, OnlyTheNewestBackFrameGoesOutAtTheFrameSignal) {
    run({}, [](Services& s) {
        ASSERT_TRUE(wait_for([] { return sim::board::oled_is_on(); }));
        const Frame first = back_pattern(1);
        const Frame second = back_pattern(2);
        // Right after a frame signal, so both draws fall before the next one.
        const uint32_t edges = sim::board::oled_stats().fr_edges;
        ASSERT_TRUE(wait_for([&] { return sim::board::oled_stats().fr_edges != edges; }));
        sim::board::oled_record_transfers(true);
        back_display_draw(s.back, first.data());
        back_display_draw(s.back, second.data());
        tavo_delay_ms(50);
        EXPECT_TRUE(back_shows(back_shown(second)));
        size_t frames = 0;
        for(const auto& transfer : sim::board::oled_transfers()) {
            for(const auto& segment : transfer) frames += segment.data;
        }
        EXPECT_EQ(frames, 1u);
        EXPECT_EQ(sim::board::oled_stats().max_frames_per_fr, 1u);
    });
}

TEST(DisplayServicesTest, BrightnessIsStoredAndReadAtStart) {
    const std::string stored = "{\"brightness\":30}";
    run({{"/ext/apps_data/front_display/config.json", stored}, {"/ext/apps_data/back_display/config.json", stored}},
        [](Services& s) {
            EXPECT_EQ(front_display_get_brightness_setting(s.front), 30);
            EXPECT_EQ(back_display_get_brightness(s.back), 30);
            EXPECT_TRUE(wait_for([] { return sim::board::oled_contrast() == back_display_contrast_manual(30); }));

            front_display_set_brightness(s.front, 40);
            back_display_set_brightness(s.back, 70);
            auto stored_at = [](const char* path) {
                int32_t value = -1;
                const int32_t fallback = -1;
                json_config_read_single_int(path, "brightness", &value, &fallback);
                return value;
            };
            EXPECT_TRUE(wait_for([&] { return stored_at("/ext/apps_data/front_display/config.json") == 40; }));
            EXPECT_TRUE(wait_for([&] { return stored_at("/ext/apps_data/back_display/config.json") == 70; }));
            EXPECT_EQ(sim::board::oled_contrast(), back_display_contrast_manual(70));
        });
}

// A stored value no setting can hold is limited to the fixed range, never wrapped.
struct StoredBrightness {
    int32_t stored;
    uint8_t setting;
};

class StoredBrightnessTest : public ::testing::TestWithParam<StoredBrightness> {};

TEST_P(StoredBrightnessTest, IsLimitedOnLoad) {
    const std::string stored = "{\"brightness\":" + std::to_string(GetParam().stored) + "}";
    run({{"/ext/apps_data/front_display/config.json", stored}, {"/ext/apps_data/back_display/config.json", stored}},
        [](Services& s) {
            EXPECT_EQ(front_display_get_brightness_setting(s.front), GetParam().setting);
            EXPECT_EQ(back_display_get_brightness(s.back), GetParam().setting);
        });
}

INSTANTIATE_TEST_SUITE_P(DisplayServicesTest, StoredBrightnessTest,
                         ::testing::Values(StoredBrightness{300, 100}, StoredBrightness{-20, 0},
                                           StoredBrightness{150, 150}, StoredBrightness{255, 255}),
                         [](const ::testing::TestParamInfo<StoredBrightness>& info) {
                             const int32_t stored = info.param.stored;
                             return (stored < 0 ? "Minus" : "Stored") + std::to_string(stored < 0 ? -stored : stored);
                         });

TEST(DisplayServicesTest, AutomaticBrightnessFollowsTheLightLevel) {
    run({}, [](Services& s) {
        ASSERT_TRUE(wait_for([] { return front_matrix().rows_on; }));
        const Frame full(FRONT_DISPLAY_FRAME_SIZE, 255);
        front_display_draw(s.front, full.data());
        const uint8_t brightness[] = {25, 25, 28, 31, 37, 43, 52, 61, 73, 85, 100};
        const uint8_t contrast[] = {7, 9, 12, 16, 21, 29, 38, 51, 67, 89, 118};
        for(int level : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4}) {
            sim::board::light_set_counts(counts_for_level(level), 0);
            // Five samples a second apart fill the sensor's window.
            tavo_delay_ms(6000);
            EXPECT_EQ(light_sensor_get_light_level(), level);
            const uint16_t top = static_cast<uint16_t>(brightness[level] * 65535u / 100u);
            EXPECT_TRUE(wait_for([top] { return front_matrix().grey[0] == top && front_matrix().grey.back() == top; }))
                << level << " " << front_matrix().grey[0];
            EXPECT_EQ(sim::board::oled_contrast(), contrast[level]) << level;
        }
    });
}

// The window of five readings starts at 10 lux and the last level at 10: a dark start is
// published once, and a step of the light comes as the levels the filling window passes.
TEST(DisplayServicesTest, TheLightLevelIsPublishedOnceForEachChangeAsTheWindowFills) {
    run({}, [](Services&) {
        static std::vector<int> levels;
        TavoPubSub* events = static_cast<TavoPubSub*>(tavo_record_open(RECORD_LIGHT_SENSOR_EVENTS));
        tavo_pubsub_subscribe(
            events,
            [](const void* message, void*) {
                levels.push_back(static_cast<const LightSensorEvent*>(message)->light_level);
            },
            nullptr);
        tavo_delay_ms(3500);
        EXPECT_EQ(levels, (std::vector<int>{0}));
        sim::board::light_set_counts(counts_for_level(10), 0);
        tavo_delay_ms(8000);
        EXPECT_EQ(levels, (std::vector<int>{0, 8, 9, 10}));
        // Five steady readings make the whole window.
        EXPECT_NEAR(light_sensor_get_lux(), light_sensor_get_lux_instant(), 1.0);
        EXPECT_GT(light_sensor_get_lux(), 9000.0f);
        sim::board::light_set_counts(counts_for_level(0), 0);
        tavo_delay_ms(8000);
        EXPECT_EQ(levels, (std::vector<int>{0, 8, 9, 10, 9, 8, 0}));
    }, [] { sim::board::light_set_counts(counts_for_level(0), 0); });
}

} // namespace
