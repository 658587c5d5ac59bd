// The chips on I2C1 keep their 16-bit values in the byte order of their data sheets: read in
// the other order, or as one byte, a value is wrong; the drivers' own reads and writes give it
// right.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <sim/board/board.hpp>

#include "bh1730.h"
#include "board_fixture.hpp"
#include "bq25798.h"
#include "tavo_hal_i2c.h"
#include "tavo_hal_i2c_config.h"
#include "tavo_kernel.h"

namespace {

TavoHalI2cBusHandle* const bus = &tavo_hal_i2c_handle_1;

struct Wide {
    const char* name;
    uint8_t address;      // 7-bit
    uint8_t reg;          // as the chip takes it (the light sensor's command byte)
    bool high_first;      // the data sheet's order
    uint16_t value;
    void (*give)(uint16_t value);     // the model holds `value` there
    uint16_t (*driver_reads)();
};

const Wide wides[] = {
    {"charger battery voltage", sim::board::kBq25798Address, 0x3B, true, 3850,
     [](uint16_t mv) {
         sim::board::ChargerScenario s;
         s.vbat_mv = mv;
         sim::board::charger_set_scenario(s);
         tavo_hal_i2c_acquire(bus);
         EXPECT_TRUE(bq25798_adc_enable(bus, true));
         tavo_hal_i2c_release(bus);
     },
     [] {
         Bq25798AdcValues adc{};
         tavo_hal_i2c_acquire(bus);
         EXPECT_TRUE(bq25798_get_adc_values(bus, &adc));
         tavo_hal_i2c_release(bus);
         return adc.bat_v;
     }},
    {"light sensor channel 0", sim::board::kBh1730Address, 0x80 | 0x14, false, 0x1234,
     [](uint16_t counts) {
         sim::board::light_set_counts(counts, 7);
         EXPECT_TRUE(bh1730_init(bus));
         tavo_delay_ms(110);  // one integration at the driver's time
     },
     [] {
         uint16_t raw = 0;
         EXPECT_TRUE(bh1730_read_raw_data0(bus, &raw));
         return raw;
     }},
};

class WideRegister : public testing::TestWithParam<Wide> {};

TEST_P(WideRegister, WrongOrderOrWidthReadsWrongTheDriverReadsRight) {
    boardtest::run([] {
        const Wide& w = GetParam();
        w.give(w.value);
        uint8_t bytes[2] = {};
        tavo_hal_i2c_acquire(bus);
        EXPECT_TRUE(tavo_hal_i2c_read_mem(bus, uint8_t(w.address << 1), w.reg, bytes, 2, 50));
        uint8_t one = 0;
        EXPECT_TRUE(tavo_hal_i2c_read_mem(bus, uint8_t(w.address << 1), w.reg, &one, 1, 50));
        tavo_hal_i2c_release(bus);
        const uint16_t as_sheet = w.high_first ? uint16_t(bytes[0] << 8 | bytes[1]) : uint16_t(bytes[1] << 8 | bytes[0]);
        const uint16_t reversed = uint16_t(as_sheet >> 8 | as_sheet << 8);
        EXPECT_EQ(as_sheet, w.value);
        EXPECT_NE(reversed, w.value);
        EXPECT_EQ(one, w.high_first ? w.value >> 8 : w.value & 0xFF);  // a one-byte read: the first byte only
        EXPECT_EQ(w.driver_reads(), w.value);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, WideRegister, testing::ValuesIn(wides),
                         [](const testing::TestParamInfo<Wide>& info) {
                             std::string name;
                             for(const char* c = info.param.name; *c; c++) {
                                 if(isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

uint16_t charge_current_register() {
    return uint16_t(sim::board::charger_register(0x03) << 8 | sim::board::charger_register(0x04));
}

bool write_bytes(std::initializer_list<uint8_t> bytes) {
    const std::vector<uint8_t> data(bytes);
    return tavo_hal_i2c_tx(bus, sim::board::kBq25798Address << 1, data.data(), data.size(), 50);
}

// The charger takes a 16-bit register's two bytes as one value: byte by byte only with no other
// address accessed between them (its high byte waits for the low one).
TEST(ChargerWideRegister, BothBytesWithNothingBetweenOrTheHighByteIsLost) {
    boardtest::run([] {
        tavo_hal_i2c_acquire(bus);
        ASSERT_EQ(charge_current_register(), 0x0064U);  // 1 A
        EXPECT_TRUE(write_bytes({0x03, 0x01}));
        uint8_t part = 0;
        EXPECT_TRUE(tavo_hal_i2c_read_mem(bus, sim::board::kBq25798Address << 1, 0x48, &part, 1, 50));
        EXPECT_TRUE(write_bytes({0x04, 0x2C}));
        EXPECT_EQ(charge_current_register(), 0x002CU);  // 440 mA, not 3 A
        EXPECT_TRUE(write_bytes({0x03, 0x01}));
        EXPECT_TRUE(write_bytes({0x04, 0x2E}));
        EXPECT_EQ(charge_current_register(), 0x012EU);
        EXPECT_TRUE(bq25798_set_charge_current_limit(bus, 3000));
        EXPECT_EQ(charge_current_register(), 0x012CU);
        tavo_hal_i2c_release(bus);
    });
}

}  // namespace
