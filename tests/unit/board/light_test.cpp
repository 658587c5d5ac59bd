/*
 * Tests the BH1730 light sensor driver and the HAL functions over it, against a simulated sensor
 * with settable channel counts. New counts become readable only after an integration has completed
 * in simulated time, so tests set counts, wait, then read. The bh1730 and light HAL functions are
 * called without holding the I2C handle, because they take it themselves; a direct tavo_hal_i2c_tx
 * needs it acquired first.
 */
#include <gtest/gtest.h>

#include "bh1730.h"
#include "board_fixture.hpp"
#include "tavo_hal_i2c.h"
#include "tavo_hal_i2c_config.h"
#include "tavo_hal_light.h"
#include "tavo_kernel.h"

namespace {

TEST(LightTest, InitWritesControlTimingGainInOrder) {
    boardtest::run([] {
        EXPECT_TRUE(bh1730_init(&tavo_hal_i2c_handle_1));
        // The first byte is the register number with bit 7 set, which marks a command: 0x81
        // addresses register 1.
        const std::vector<std::vector<uint8_t>> expected = {{0x80, 0x03}, {0x81, 0xDA}, {0x87, 0x00}};
        std::vector<std::vector<uint8_t>> writes;
        for(const auto& r : boardtest::i2c_records()) {
            EXPECT_EQ(r.address, sim::board::kBh1730Address);
            EXPECT_FALSE(r.read);
            writes.push_back(r.bytes);
        }
        EXPECT_EQ(writes, expected);
        EXPECT_EQ(sim::board::light_register(0x00) & 0x03, 0x03);
    });
}

// Rounded up to whole milliseconds; 102 would end before the counts are latched.
constexpr uint32_t integration_ms = 103;  // TIMING 0xDA: 102.5696 ms, then the counts are latched

// Counts of the two channels and the lux they must give. The ratio r = d1 / d0 chooses the
// formula, so the rows step through rising ratios, and the last has d0 = 0, where the ratio cannot
// be formed and the result must be 0.
struct LuxCase {
    uint16_t d0;
    uint16_t d1;
    float lux;
};
constexpr LuxCase lux_cases[] = {
    {1000, 100, 1017.0F}, // r = 0.1: (1290 - 273.3) x 102.6 / 102.5696
    {1000, 400, 451.5F},  // r = 0.4
    {1000, 800, 234.1F},  // r = 0.8
    {1000, 1500, 81.0F},  // r = 1.5
    {1000, 2129, 0.0F},   // just below 2.13: the formula dips below 0
    {100, 300, 0.0F},     // r = 3
    {0, 0, 0.0F},
};

TEST(LightTest, LuxFromChannelCounts) {
    boardtest::run([] {
        EXPECT_TRUE(tavo_hal_light_sensor_init(&tavo_hal_i2c_handle_1));
        for(const LuxCase& c : lux_cases) {
            sim::board::light_set_counts(c.d0, c.d1);
            // Needed in each round, or the read would still return the counts of the previous row.
            tavo_delay_ms(integration_ms);
            float lux = -1;
            // The glue is called without holding the handle: the driver takes it.
            EXPECT_TRUE(tavo_hal_light_sensor_read_lux(&tavo_hal_i2c_handle_1, &lux));
            EXPECT_NEAR(lux, c.lux, 0.1F) << c.d0 << "/" << c.d1;
            // Not covered by the check above, whose tolerance of 0.1 would let a slightly negative
            // result pass for 0.
            EXPECT_GE(lux, 0.0F);
        }
        uint16_t raw = 0;
        EXPECT_TRUE(tavo_hal_light_sensor_read_raw(&tavo_hal_i2c_handle_1, TavoHalLightSensorLightWavelength840nm, &raw));
        // The last row of the table left both counts at 0.
        EXPECT_EQ(raw, 0U);
        sim::board::light_set_counts(1234, 567);
        tavo_delay_ms(integration_ms);
        EXPECT_TRUE(tavo_hal_light_sensor_read_raw(&tavo_hal_i2c_handle_1, TavoHalLightSensorLightWavelength600nm, &raw));
        // The 600 nm reading is the first channel and 840 nm the second; unequal counts show up a
        // swap.
        EXPECT_EQ(raw, 1234U);
        EXPECT_TRUE(tavo_hal_light_sensor_read_raw(&tavo_hal_i2c_handle_1, TavoHalLightSensorLightWavelength840nm, &raw));
        EXPECT_EQ(raw, 567U);
    });
}

// The counts follow the chip's integration time and gain and exist only once an integration
// has completed.
TEST(LightTest, CountsFollowIntegrationAndGain) {
    boardtest::run([] {
        sim::board::light_set_counts(1000, 100);
        EXPECT_TRUE(bh1730_init(&tavo_hal_i2c_handle_1));
        // A starting value other than 0 proves that the successful read wrote the 0.
        uint16_t raw = 7;
        EXPECT_TRUE(bh1730_read_raw_data0(&tavo_hal_i2c_handle_1, &raw));
        EXPECT_EQ(raw, 0U);  // the first integration has not ended
        // Bit 4 of the control register tells whether a completed integration is available.
        EXPECT_EQ(sim::board::light_register(0x00) & 0x10, 0U);
        tavo_delay_ms(integration_ms);
        EXPECT_NE(sim::board::light_register(0x00) & 0x10, 0U);
        EXPECT_TRUE(bh1730_read_raw_data0(&tavo_hal_i2c_handle_1, &raw));
        EXPECT_EQ(raw, 1000U);
        // The timing register counts up to 256, so 0xDA (218) gives 38 cycles and 256 - 19 gives
        // half of them. Twice the gain for half the time is 2 x 19 / 38 = 1, so the counts stay
        // the same.
        const uint8_t gain_x2_half_time[][2] = {{0x87, 0x01}, {0x81, 256 - 19}};
        for(const auto& w : gain_x2_half_time) {
            tavo_hal_i2c_acquire(&tavo_hal_i2c_handle_1);
            // The transfer function takes the address shifted left by one, while the constant
            // holds the plain 7-bit form.
            EXPECT_TRUE(tavo_hal_i2c_tx(&tavo_hal_i2c_handle_1, sim::board::kBh1730Address << 1, w, 2, 50));
            tavo_hal_i2c_release(&tavo_hal_i2c_handle_1);
        }
        // Half of 103 is 51 in integer division, short of the 51.28 ms needed, hence the extra
        // millisecond.
        tavo_delay_ms(integration_ms / 2 + 1);
        EXPECT_TRUE(bh1730_read_raw_data0(&tavo_hal_i2c_handle_1, &raw));
        EXPECT_EQ(raw, 1000U);  // x2 for half the time
        EXPECT_TRUE(bh1730_read_raw_data1(&tavo_hal_i2c_handle_1, &raw));
        EXPECT_EQ(raw, 100U);
    });
}

TEST(LightTest, AbsentSensorFailsAndLeavesOutputs) {
    boardtest::run([] {
        sim::board::light_set_present(false);
        EXPECT_FALSE(bh1730_init(&tavo_hal_i2c_handle_1));
        ASSERT_EQ(boardtest::i2c_records().size(), 1U);  // stopped at the first write
        float lux = 42;
        EXPECT_FALSE(bh1730_read_lux(&tavo_hal_i2c_handle_1, &lux));
        // On failure the output keeps the caller's value, so callers must look at the returned
        // bool before using it.
        EXPECT_EQ(lux, 42);
        uint16_t raw = 7;
        EXPECT_FALSE(bh1730_read_raw_data0(&tavo_hal_i2c_handle_1, &raw));
        EXPECT_EQ(raw, 7U);
    });
}

TEST(LightTest, UnknownWavelengthMakesNoTransfer) {
    boardtest::run([] {
        uint16_t raw = 7;
        // The value 2 is neither of the two wavelengths used above. It must be refused before the
        // bus is touched, with the output left as it was.
        EXPECT_FALSE(tavo_hal_light_sensor_read_raw(&tavo_hal_i2c_handle_1,
                                                    static_cast<TavoHalLightSensorLightWavelength>(2), &raw));
        EXPECT_TRUE(boardtest::i2c_records().empty());
        EXPECT_EQ(raw, 7U);
    });
}

} // namespace
