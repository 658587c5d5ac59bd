// The stream encoding on its own: tables, spreading, latch-enable pulses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "front_display_driver.h"

namespace {

// Holds the two lookup tables the encoder takes. Brightness changes the gamma table alone; the
// index table is the same for any brightness.
struct Tables {
    std::array<uint16_t, 256> gamma{};
    std::array<uint16_t, FRONT_DISPLAY_PIXEL_COUNT> index{};
    explicit Tables(uint8_t brightness) {
        front_display_gamma_lut_generate(gamma.data(), brightness, 0.35f);
        front_display_index_lut_generate(index.data());
    }
};

// Row-major position in a 72-pixel-wide frame: (48, 15) is 72 * 15 + 48 = 1128.
uint16_t pixel(int x, int y) { return uint16_t(72 * y + x); }

TEST(FrontEncodeTest, IndexTableIsTheBoardsPixelOrder) {
    Tables t(100);
    EXPECT_EQ(t.index[0], pixel(48, 15));
    EXPECT_EQ(t.index[1], pixel(24, 15));
    EXPECT_EQ(t.index[2], pixel(0, 15));
    EXPECT_EQ(t.index[3], pixel(48, 14));
    EXPECT_EQ(t.index[26], pixel(0, 0));
    EXPECT_EQ(t.index[1104], pixel(71, 15));
    // Sorted, the table must read 0, 1, 2 and so on. A repeated entry would leave a gap, so this
    // proves each frame pixel is sent exactly once.
    std::vector<uint16_t> sorted(t.index.begin(), t.index.end());
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); i++) ASSERT_EQ(sorted[i], i);
}

TEST(FrontEncodeTest, GammaTopFollowsBrightness) {
    struct Case {
        uint8_t brightness;
        uint16_t top;
    };
    // Half of 65535 is rounded down to 32767, and a brightness above 100 counts as 100.
    for (Case c : {Case{100, 65535}, Case{50, 32767}, Case{0, 0}, Case{200, 65535}}) {
        Tables t(c.brightness);
        EXPECT_EQ(t.gamma[0], 0) << int(c.brightness);
        EXPECT_EQ(t.gamma[255], c.top) << int(c.brightness);
        EXPECT_TRUE(std::is_sorted(t.gamma.begin(), t.gamma.end()));
    }
}

TEST(FrontEncodeTest, BlackFrameIsOnlyDataLatches) {
    Tables t(100);
    // The stream starts as 0xEE so that a byte the encoder skipped would show up, even where 0x00
    // is expected.
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0), stream(FRONT_DISPLAY_STREAM_SIZE, 0xEE);
    led_driver_encode_buffer(stream.data(), frame.data(), t.gamma.data(), t.index.data());
    for (size_t i = 0; i < stream.size(); i++) {
        // A pixel takes 12 bytes, so the latch bit comes in the last byte of every third pixel.
        ASSERT_EQ(stream[i], i % 36 == 35 ? 0x02 : 0x00) << i;
    }
}

TEST(FrontEncodeTest, WordsAreNibbleSpreadMostSignificantFirst) {
    Tables t(100);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0), stream(FRONT_DISPLAY_STREAM_SIZE);
    // Frame pixel (48, 15) is stream pixel 0: blue 255 gives 0xFFFF, green and red stay 0.
    frame[size_t(pixel(48, 15)) * 3] = 255;
    led_driver_encode_buffer(stream.data(), frame.data(), t.gamma.data(), t.index.data());
    // Sixteen data bits fill the even bit positions of four bytes, so 0xFFFF becomes 0x55 four
    // times. The odd positions are left to the latch, as in 0x02.
    const uint8_t expect[12] = {0x55, 0x55, 0x55, 0x55, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(expect, expect + 12, stream.begin()));
}

}  // namespace
