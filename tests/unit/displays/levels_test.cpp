// Light levels, brightness and contrast tables, and the OLED's pixel packing.
#include <gtest/gtest.h>

#include <vector>

#include "back_display.h"
#include "front_display.h"
#include "light_sensor.h"

namespace {

// Calls the conversion functions directly with fixed inputs and compares the results with values
// written out here, so no service, board model or simulated time takes part. The tests share no
// state and can run in any order.
TEST(LightLevelTest, LogarithmicScaleFromTenToTenThousandLux) {
    struct Case {
        float lux;
        uint8_t level;
    };
    // Levels are rounded, not cut: 316 lux is 10 * log10(31.6) / 3 = 4.999 and must give 5, 1000
    // lux is 6.67 and must give 7. Zero has no logarithm and must still give 0.
    for (Case c : {Case{0.0f, 0}, Case{10.0f, 0}, Case{316.0f, 5}, Case{1000.0f, 7}, Case{10000.0f, 10},
                   Case{50000.0f, 10}}) {
        EXPECT_EQ(light_sensor_level_for_lux(c.lux, true), c.level) << c.lux;
    }
    EXPECT_EQ(light_sensor_level_for_lux(5005.0f, false), 5);
}

TEST(FrontBrightnessTest, AutomaticFollowsTheLevelAndAFixedValueIgnoresIt) {
    const uint8_t automatic[] = {25, 25, 28, 31, 37, 43, 52, 61, 73, 85, 100};
    for (uint8_t l = 0; l <= 10; l++) EXPECT_EQ(front_display_get_brightness(255, l), automatic[l]) << int(l);
    EXPECT_EQ(front_display_get_brightness(255, 12), 100);
    EXPECT_EQ(front_display_get_brightness(40, 10), 40);
    EXPECT_EQ(front_display_get_brightness(150, 0), 150);  // the gamma table limits it to 100
}

TEST(BackContrastTest, ManualAndAutomaticTables) {
    const uint8_t automatic[] = {7, 9, 12, 16, 21, 29, 38, 51, 67, 89, 118};
    for (uint8_t l = 0; l <= 10; l++) EXPECT_EQ(back_display_contrast_auto(l), automatic[l]) << int(l);
    EXPECT_EQ(back_display_contrast_auto(200), 118);
    // A setting of 0 still leaves a contrast of 1; 50 gives 118 * 50 / 100 = 59, and 200 is held
    // at 118.
    EXPECT_EQ(back_display_contrast_manual(0), 1);
    EXPECT_EQ(back_display_contrast_manual(50), 59);
    EXPECT_EQ(back_display_contrast_manual(100), 118);
    EXPECT_EQ(back_display_contrast_manual(200), 118);
}

TEST(BackPackingTest, EvenPixelLowNibbleOddPixelHighNibble) {
    // The 0xEE fill exposes output bytes that are never written: a skipped out[1] would not read
    // 0x00.
    std::vector<uint8_t> in(BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT, 0), out(in.size() / 2, 0xEE);
    in[0] = 0x12;
    in[1] = 0xAB;
    in[in.size() - 1] = 0xFF;
    buffer_l8_to_l4(out.data(), in.data());
    EXPECT_EQ(out[0], 0xA1);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out.back(), 0xF0);
}

}  // namespace
