/*
 * Exercises the BQ25798 charger driver against the simulated chip: configuration, limits, status
 * and ADC readings, interrupt flags and power switching. Test bodies run inside boardtest::run,
 * and their driver calls go through held, which owns the bus for the length of the call. A test
 * prepares the chip by a raw register or by a ChargerScenario, calls the driver, then compares
 * returned structs, chip registers, recorded I2C bytes, log text or pin edges. A scenario is a
 * local copy, so a changed field reaches the chip only through charger_set_scenario.
 */
#include <gtest/gtest.h>

#include <string>

#include "bq25798.h"
#include "board_fixture.hpp"
#include "tavo_hal_i2c_config.h"
#include "tavo_kernel.h"

namespace {

using sim::board::charger_register;

TavoHalI2cBusHandle* const handle = &tavo_hal_i2c_handle_1;

// The charger's caller holds the bus around each call.
template <typename F>
auto held(F f) {
    tavo_hal_i2c_acquire(handle);
    // The result is stored before the release so the bus is free again when the caller checks it.
    // This also means f must return a value; a void call would not compile.
    auto result = f();
    tavo_hal_i2c_release(handle);
    return result;
}

// One value of the part information register with the verdict and the log text it must give. The
// part number sits in bits 3 to 5 and the revision in bits 0 to 2: 0x19 is 011 001, so part 3 and
// revision 1, while 0x21 is 100 001, part 4, which init refuses although the read itself succeeded
// (ret: 1).
struct PartCase {
    uint8_t info;
    bool ok;
    const char* log;
};
constexpr PartCase part_cases[] = {
    {0x19, true, "ret: 1 pn: 3 rev: 1"},
    {0x21, false, "ret: 1 pn: 4 rev: 1"},
};

TEST(ChargerTest, PartNumberCheck) {
    boardtest::run([] {
        for(const PartCase& c : part_cases) {
            sim::board::charger_set_register(0x48, c.info);
            // A new capture for each case, so the search below cannot match the text of an earlier
            // init.
            tavotest::LogCapture log;
            EXPECT_EQ(held([] { return bq25798_init(handle); }), c.ok);
            EXPECT_NE(log.text.find(c.log), std::string::npos) << log.text;
        }
        sim::board::charger_set_present(false);
        tavotest::LogCapture log;
        EXPECT_FALSE(held([] { return bq25798_init(handle); }));
        // With no chip to answer, the transfer fails and the part and revision are logged as 0.
        EXPECT_NE(log.text.find("ret: 0 pn: 0 rev: 0"), std::string::npos) << log.text;
    });
}

// A register address and the byte expected in it after configuration.
struct RegCase {
    uint8_t reg;
    uint8_t value;
};
// Watchdog off, masks, ADC, no input detection, PFM forward off, current-limit pin off with
// battery current sensing and ship FET present, NTC thresholds, 500 mA input limit.
constexpr RegCase configured[] = {
    {0x10, 0x80}, {0x28, 0xFE}, {0x29, 0xFF}, {0x2A, 0xFF}, {0x2B, 0xFF}, {0x2E, 0x80}, {0x11, 0x00},
    {0x12, 0x10}, {0x14, 0xB4}, {0x17, 0x72}, {0x18, 0x34}, {0x06, 0x00}, {0x07, 0x32},
};

TEST(ChargerTest, BoardConfiguration) {
    boardtest::run([] {
        EXPECT_TRUE(held([] { return bq25798_set_cfg(handle); }));
        for(const RegCase& c : configured) {
            // The address is streamed in hex so a failure names the register as the table writes
            // it.
            EXPECT_EQ(charger_register(c.reg), c.value) << std::hex << int(c.reg);
        }
        // Back to the data sheet's defaults.
        EXPECT_TRUE(held([] { return bq25798_reset(handle); }));
        // The low three bits hold the watchdog setting: 5 after the reset, 0 in the configured
        // 0x80.
        EXPECT_EQ(charger_register(0x10), 0x85);
        EXPECT_EQ(charger_register(0x06), 0x01);
        // Registers 0x06 and 0x07 form one number in 10 mA steps: 0x012C is 300, or 3000 mA,
        // against 0x0032, or 500 mA, when configured.
        EXPECT_EQ(charger_register(0x07), 0x2C);
    });
}

TEST(ChargerTest, ConfigurationReportsFailedTransfers) {
    boardtest::run([] {
        sim::board::charger_set_present(false);
        // Both a sequence of writes and a single write must hand the failed transfer back to the
        // caller as false.
        EXPECT_FALSE(held([] { return bq25798_set_cfg(handle); }));
        EXPECT_FALSE(held([] { return bq25798_set_input_current_limit(handle, 500); }));
    });
}

TEST(ChargerTest, LimitsAreWrittenHighByteFirst) {
    boardtest::run([] {
        EXPECT_TRUE(held([] { return bq25798_set_charge_current_limit(handle, 1500); }));
        EXPECT_TRUE(held([] { return bq25798_set_charge_voltage_limit(handle, 4100); }));
        const auto records = boardtest::i2c_records();
        ASSERT_EQ(records.size(), 2U);
        // The first byte is the register address, then come the two value bytes. 1500 mA in 10 mA
        // steps is 150, or 0x0096; 4100 mV in 10 mV steps is 410, or 0x019A.
        EXPECT_EQ(records[0].bytes, (std::vector<uint8_t>{0x03, 0x00, 0x96}));
        EXPECT_EQ(records[1].bytes, (std::vector<uint8_t>{0x01, 0x01, 0x9A}));
    });
}

TEST(ChargerDeathTest, LimitsAboveTheBoardsMaximum) {
    // The values are one above the accepted maxima of 5000 mA, 3300 mA and 4200 mV. A limit out of
    // range ends the process with code 3 instead of returning false, so each call runs in the
    // child process of a death test.
    EXPECT_EXIT(boardtest::run([] { held([] { return bq25798_set_charge_current_limit(handle, 5001); }); }),
                ::testing::ExitedWithCode(3), "tavo_check failed");
    EXPECT_EXIT(boardtest::run([] { held([] { return bq25798_set_input_current_limit(handle, 3301); }); }),
                ::testing::ExitedWithCode(3), "tavo_check failed");
    EXPECT_EXIT(boardtest::run([] { held([] { return bq25798_set_charge_voltage_limit(handle, 4201); }); }),
                ::testing::ExitedWithCode(3), "tavo_check failed");
}

TEST(ChargerTest, StatusAndAdcFromTheScenario) {
    boardtest::run([] {
        sim::board::ChargerScenario s;
        s.vbus = true;
        s.vbus_mv = 5100;
        s.ibus_ma = 640;
        s.vbat_mv = 3850;
        s.charge_ma = 480;
        s.ts_pct = 50.0F;
        s.tdie_c = -5.0F;
        s.state = sim::board::ChargeState::Taper;
        sim::board::charger_set_scenario(s);

        Bq25798ChargerStatus status{};
        Bq25798AdcValues adc{};
        EXPECT_TRUE(held([&] {
            // The && chain fixes the order: the ADC is switched on before its values are read, and
            // a failed step skips the rest and fails the expectation.
            return bq25798_adc_enable(handle, true) && bq25798_get_charger_status(handle, &status) &&
                   bq25798_get_adc_values(handle, &adc);
        }));
        // The die temperature is a signed 16-bit count of half degrees, high byte first: -5 / 0.5
        // is -10, which is 0xFFF6. Losing the sign would give a large positive temperature.
        EXPECT_EQ(charger_register(0x41), 0xFF);  // TDIE 0xFFF6: -5 °C
        EXPECT_EQ(charger_register(0x42), 0xF6);
        EXPECT_EQ(status.vbus_present, 1);
        EXPECT_EQ(status.power_good, 1);
        EXPECT_EQ(status.chg_stat, Bq25798ChargerStatusChargeStatTaper);
        EXPECT_EQ(status.vbus_stat, Bq25798ChargerStatusVbusStatNonStandard);
        EXPECT_EQ(status.vbat_present_stat, 1);
        EXPECT_EQ(adc.usb_v, 5100);
        EXPECT_EQ(adc.usb_i, 640);
        EXPECT_EQ(adc.bat_v, 3850);
        // While charging, the battery current reading follows charge_ma.
        EXPECT_EQ(adc.bat_i, 480);
        EXPECT_NEAR(adc.temp_bat_pct, 50.0F, 0.05F);
        EXPECT_FLOAT_EQ(adc.temp_charger, -5.0F);

        // Charging off: the battery discharges.
        s.ibat_ma = -210;
        sim::board::charger_set_scenario(s);
        EXPECT_TRUE(held([&] {
            return bq25798_charge_enable(handle, false) && bq25798_get_charger_status(handle, &status) &&
                   bq25798_get_adc_values(handle, &adc);
        }));
        EXPECT_EQ(status.chg_stat, Bq25798ChargerStatusChargeStatNot);
        EXPECT_EQ(adc.bat_i, -210);
        EXPECT_EQ(charger_register(0x0F) & 0x20, 0);
    });
}

// With the board's masks only VBUS-present interrupts; flags clear when read.
TEST(ChargerTest, VbusPlugPulsesTheInterruptPinAndFlagsClearOnRead) {
    boardtest::run([] {
        EXPECT_TRUE(held([] { return bq25798_set_cfg(handle); }));
        uint32_t flags = 0;
        // Reads away flags left by the setup, so what is seen later comes from the plug alone. The
        // pin log starts after this for the same reason.
        EXPECT_TRUE(held([&] { return bq25798_get_charger_irq_flags(handle, &flags); }));
        boardtest::PinLog irq(sim::board::net_pin(sim::board::NetRole::ChargerIrq));
        sim::board::ChargerScenario s = sim::board::charger_scenario();
        s.vbus = true;
        sim::board::charger_set_scenario(s);
        sim::board::charger_set_scenario(s);  // nothing changed: no second pulse
        EXPECT_TRUE(held([&] { return bq25798_get_charger_irq_flags(handle, &flags); }));
        // Gives the pulse time to end, so its rising edge is in the log before the edges are
        // counted.
        tavo_delay_ms(1);
        EXPECT_EQ(flags & (Bq25798ChargerFlagVbusPresent | Bq25798ChargerFlagPowerGood | Bq25798ChargerFlagVbusStatus),
                  uint32_t(Bq25798ChargerFlagVbusPresent | Bq25798ChargerFlagPowerGood | Bq25798ChargerFlagVbusStatus));
        // One active-low pulse is two edges, falling then rising; a pulse for the repeated
        // scenario would make it four.
        ASSERT_EQ(irq.edges.size(), 2U);
        EXPECT_FALSE(irq.edges[0].second);
        EXPECT_EQ(irq.edges[1].first - irq.edges[0].first, 256000U);
        EXPECT_TRUE(held([&] { return bq25798_get_charger_irq_flags(handle, &flags); }));
        EXPECT_EQ(flags, 0U);

        // A masked change sets its flag without a pulse.
        s.state = sim::board::ChargeState::Done;
        sim::board::charger_set_scenario(s);
        EXPECT_TRUE(held([&] { return bq25798_get_charger_irq_flags(handle, &flags); }));
        // An exact comparison, unlike the masked one above: no other flag may come with the charge
        // status.
        EXPECT_EQ(flags, uint32_t(Bq25798ChargerFlagChargeStatus));
        EXPECT_EQ(irq.edges.size(), 2U);
    });
}

TEST(ChargerTest, ShipFetControl) {
    boardtest::run([] {
        // Static, because the hook lambda has no captures and could not reach a local vector.
        static std::vector<sim::board::PowerEvent> events;
        sim::board::charger_set_power_hook([](sim::board::PowerEvent e) { events.push_back(e); });
        EXPECT_TRUE(held([] { return bq25798_power_switch(handle, Bq25798PowerReset); }));
        tavo_delay_ms(1);
        EXPECT_EQ(charger_register(0x11) & 0x06, 0x00);
        // Ship mode waits for the adapter to go.
        sim::board::ChargerScenario s = sim::board::charger_scenario();
        s.vbus = true;
        sim::board::charger_set_scenario(s);
        EXPECT_TRUE(held([] { return bq25798_power_switch(handle, Bq25798PowerOff); }));
        tavo_delay_ms(1);
        // The adapter is still present, so the power-off request is pending and only the earlier
        // reset has been reported.
        EXPECT_EQ(events, std::vector<sim::board::PowerEvent>{sim::board::PowerEvent::SystemReset});
        s.vbus = false;
        sim::board::charger_set_scenario(s);
        EXPECT_EQ(events, (std::vector<sim::board::PowerEvent>{sim::board::PowerEvent::SystemReset,
                                                               sim::board::PowerEvent::ShipMode}));
    });
}

} // namespace
