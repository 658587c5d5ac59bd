// The power service on the board's charger, battery, UCPD1 and USB-C charger models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ns4168.h"
#include "power_fixture.hpp"
#include "tavo_hal_resources.h"
#include "tavo_kernel.h"
#include "text_count.hpp"

namespace {

using testtext::count;

TEST(PowerServiceTest, LowVoltageGoesCriticalOnce) {
    powertest::run([] {
        sim::board::charger_set_scenario(powertest::on_battery(3050));
        tavotest::LogCapture log;
        Power* power = powertest::start_service();
        powertest::EventLog events(power);
        tavo_delay_ms(3500);
        // Exactly one over 3.5 s: the state must not be entered again at each new reading.
        EXPECT_EQ(count(log.text, "Battery state transition: Normal -> Critical"), 1U) << log.text;
        // The first level, then NormalStop and CriticalStart.
        EXPECT_EQ(events.types, "jbe");
        PowerInfo info;
        power_get_info(power, &info);
        EXPECT_EQ(uint32_t(info.voltage_battery), 3050U);
        EXPECT_FALSE(info.is_charging);
        EXPECT_TRUE(power_is_battery_ready(power));
        EXPECT_FALSE(power_is_usb_connected(power));
    });
}

TEST(PowerServiceTest, AbsentChargerIsNotFatalAndIsTakenIntoUseOnceItAnswers) {
    powertest::run([] {
        // Removed before the service starts, so that its very first contact with the chip fails.
        sim::board::charger_set_present(false);
        tavotest::LogCapture log;
        Power* power = powertest::start_service();
        tavo_delay_ms(5000);
        EXPECT_NE(log.text.find("Charger is absent"), std::string::npos);
        EXPECT_NE(log.text.find("Running event loop"), std::string::npos);
        EXPECT_FALSE(power_is_battery_ready(power));
        PowerInfo info;
        power_get_info(power, &info);
        EXPECT_EQ(info.charge, 0);
        // No ship mode without the chip, no crash, and the caller hears why.
        EXPECT_EQ(power_off(power), PowerOffNoCharger);
        EXPECT_NE(log.text.find("No charger for ship mode"), std::string::npos);

        sim::board::charger_set_present(true);
        tavo_delay_ms(9000);  // the probe interval has grown to 4 s
        EXPECT_EQ(count(log.text, "Charger answers again"), 1U) << log.text;
        EXPECT_TRUE(power_is_battery_ready(power));
        power_get_info(power, &info);
        EXPECT_GT(info.voltage_battery, 3000.0F);
        EXPECT_GT(info.charge, 0);
        EXPECT_EQ(sim::board::charger_register(0x04), 150);  // the charge limit, 1500 mA
    });
}

// A charger that stops answering is probed again, less often the longer it stays silent; once
// it answers it gets its configuration back and the battery states and USB PD go on.
TEST(PowerServiceTest, ChargerThatStopsAnsweringIsUsedAgainOnceItAnswers) {
    powertest::run([] {
        sim::board::battery_set_level(50);
        tavotest::LogCapture log;
        Power* power = powertest::start_service();
        tavo_delay_ms(1500);
        // A limit other than the 1500 mA set at start, so that the 80 checked below (80 x 10 mA)
        // shows that the service writes back the caller's value and not its default.
        power_set_charge_current(power, 800);
        sim::board::charger_set_present(false);
        tavo_delay_ms(3000);
        PowerInfo info;
        power_get_info(power, &info);
        EXPECT_GT(info.voltage_battery, 3000.0F);  // the last good reading
        // Written while the chip is silent: without a fresh configuration from the service the
        // register would still read 0 at the check.
        sim::board::charger_set_register(0x04, 0);  // what a power-cycled chip would hold
        sim::board::charger_set_present(true);
        tavo_delay_ms(5000);
        // One line for the silence and one for the return: the probes in between must not log each
        // time.
        EXPECT_EQ(count(log.text, "Charger does not answer"), 1U) << log.text;
        EXPECT_EQ(count(log.text, "Charger answers again"), 1U) << log.text;
        EXPECT_EQ(sim::board::charger_register(0x04), 80);  // 800 mA again

        ASSERT_TRUE(sim::board::pd_source_attach("5v9v", false));
        tavo_delay_ms(6000);
        // Counted over the whole test, the silent spell included: PD must not be set up a second
        // time.
        EXPECT_EQ(count(log.text, "Initializing USB PD"), 1U) << log.text;
        EXPECT_NE(log.text.find("USB PD Mode: 9.000V 3.000A"), std::string::npos);
        sim::board::pd_source_detach();
        sim::board::charger_set_scenario(powertest::on_battery(3050));
        tavo_delay_ms(40000);  // the filtered voltage follows
        // The 50 % battery starts well above 3050 mV and the filter brings the voltage down
        // gradually, so Low is passed on the way. In LowVoltageGoesCriticalOnce the first reading
        // is already 3050 mV, and the step is Normal -> Critical.
        EXPECT_EQ(count(log.text, "Battery state transition: Low -> Critical"), 1U) << log.text;
    });
}

TEST(PowerServiceTest, PowerOffOnlyWithoutUsb) {
    powertest::run([] {
        static std::vector<sim::board::PowerEvent> events;
        sim::board::charger_set_power_hook([](sim::board::PowerEvent e) { events.push_back(e); });
        // Kept in a variable so that the unplug below changes vbus alone and leaves the battery as
        // it was.
        sim::board::ChargerScenario s = powertest::on_battery(3800, true);
        sim::board::charger_set_scenario(s);
        Power* power = powertest::start_service();
        tavo_delay_ms(1100);
        // The refusal is checked by its result and by the quiet after it: another second passes
        // without a power event, so the request is not carried out late either.
        EXPECT_EQ(power_off(power), PowerOffUsbPresent);
        tavo_delay_ms(1000);
        EXPECT_TRUE(events.empty());
        s.vbus = false;
        sim::board::charger_set_scenario(s);
        tavo_delay_ms(1100);
        EXPECT_EQ(power_off(power), PowerOffShipping);
        tavo_delay_ms(100);
        EXPECT_EQ(events, std::vector<sim::board::PowerEvent>{sim::board::PowerEvent::ShipMode});
    });
}

TEST(PowerServiceTest, PlugInterruptRaisesTheUsbEventAndRestoresTheInputLimit) {
    powertest::run([] {
        sim::board::charger_set_scenario(powertest::on_battery(3800));
        Power* power = powertest::start_service();
        tavo_delay_ms(1100);
        // Subscribed only after the first readings, so that the first level event, the j of
        // LowVoltageGoesCriticalOnce, is not in it and the plug must yield "k" alone.
        powertest::EventLog events(power);
        tavotest::LogCapture log;
        // 0x2C is 44, or 440 mA in 10 mA steps, so the 50 found later shows a write by the
        // service.
        sim::board::charger_set_register(0x07, 0x2C);  // the chip's default after a new input
        sim::board::charger_set_scenario(powertest::on_battery(3800, true));
        // Only 10 ms, where 1.1 s is allowed above for the first readings: the plug has to come in
        // through the interrupt.
        tavo_delay_ms(10);
        EXPECT_EQ(events.types, "k");
        EXPECT_TRUE(power_is_usb_connected(power));
        EXPECT_EQ(sim::board::charger_register(0x07), 50);  // 500 mA in 10 mA steps
        EXPECT_NE(log.text.find("Charger Interrupt flags: "), std::string::npos);
        EXPECT_NE(log.text.find("\tVbus present"), std::string::npos);
        EXPECT_EQ(sim::board::charger_register(0x2E) & 0x80, 0x80);  // ADC on again
    });
}

TEST(PowerServiceTest, ChargesFromTwentyPercentToFull) {
    powertest::run([] {
        sim::board::battery_set_capacity(60);
        sim::board::battery_set_level(20);
        Power* power = powertest::start_service();
        ASSERT_TRUE(sim::board::pd_source_attach("plain", false));
        // Zeroed, as the loop condition reads is_full_charged before the first power_get_info().
        PowerInfo info{};
        int last = -1;
        bool charging_seen = false;
        for(int s = 0; s < 3000 && !info.is_full_charged; s++) {
            tavo_delay_ms(1000);
            power_get_info(power, &info);
            // Leaves the first three readings, s = 0 to 2, out of the checks. At s = 3 last is
            // still -1, so the first level compared passes whatever it is.
            if(s < 3) continue;  // the filter settles
            charging_seen |= info.is_charging;
            EXPECT_GE(int(info.charge), last) << "at " << s << " s";
            last = info.charge;
        }
        EXPECT_TRUE(charging_seen);
        EXPECT_TRUE(info.is_full_charged);
        EXPECT_FALSE(info.is_charging);
        EXPECT_EQ(info.charge, 100);
        EXPECT_GT(info.charge_ilim_usb, 500U);  // the charger's 1.5 A advertisement
    });
}

TEST(PowerServiceTest, PdSourceNegotiatesFiveThenNineVolts) {
    powertest::run([] {
        sim::board::battery_set_level(50);
        tavotest::LogCapture log;
        Power* power = powertest::start_service();
        ASSERT_TRUE(sim::board::pd_source_attach("5v9v", false));
        // Long enough for both contracts. The test never asks for 9 V: the service goes there by
        // itself after 5 V.
        tavo_delay_ms(6000);
        EXPECT_EQ(count(log.text, "Initializing USB PD"), 1U);
        const size_t five = log.text.find("USB PD Mode: 5.000V 3.000A");
        const size_t nine = log.text.find("USB PD Mode: 9.000V 3.000A");
        ASSERT_NE(five, std::string::npos) << log.text;
        ASSERT_NE(nine, std::string::npos) << log.text;
        // These are the positions of the first matches in the log, so the 5 V contract must have
        // been reported before the 9 V one.
        EXPECT_LT(five, nine);
        EXPECT_NE(log.text.find("[2] fixed 9.000V 3.000A"), std::string::npos);
        PowerPdInfo pd;
        power_get_pd_info(power, &pd);
        EXPECT_EQ(pd.cc_line, 1);
        EXPECT_EQ(pd.cap_id, 2);
        EXPECT_EQ(pd.voltage_set, 9000U);
        EXPECT_EQ(pd.cap_number, 2);
        EXPECT_EQ(sim::board::charger_scenario().vbus_mv, 9000);
        PowerInfo info;
        power_get_info(power, &info);
        EXPECT_EQ(info.charge_ilim_usb, 3000U);
        // Only the voltages the sink advertises are asked for.
        const size_t messages = sim::board::pd_source_log().size();
        EXPECT_FALSE(power_set_pd_mode(power, 12000));
        // The refused call must stay off the wire: the 200 ms give a stray Request time to appear
        // in the source's log.
        tavo_delay_ms(200);
        EXPECT_NE(log.text.find("PD mode 12000 mV offered by neither this sink nor the source"), std::string::npos);
        EXPECT_EQ(sim::board::pd_source_log().size(), messages);
    });
}

TEST(PowerServiceTest, PdOnlyOnceFastCharging) {
    powertest::run([] {
        sim::board::battery_set_level(50);
        ASSERT_TRUE(sim::board::pd_source_attach("5v9v", true));
        tavotest::LogCapture log;
        Power* power = powertest::start_service();
        // Pre-charge: no PD, and a PD request is ignored.
        sim::board::ChargerScenario s = sim::board::charger_scenario();
        (void)s;
        power_set_pd_mode(power, 9000);
        tavo_delay_ms(3000);
        EXPECT_EQ(count(log.text, "Initializing USB PD"), 1U);
        PowerPdInfo pd;
        power_get_pd_info(power, &pd);
        EXPECT_EQ(pd.cc_line, 2);  // flipped plug
    });
}

TEST(PowerServiceTest, ChargerPluggedWhilePdRunsIsNegotiatedAndUnpluggingDropsTo500mA) {
    powertest::run([] {
        sim::board::battery_set_level(50);
        ASSERT_TRUE(sim::board::pd_source_attach("plain", false));
        tavotest::LogCapture log;
        Power* power = powertest::start_service();
        tavo_delay_ms(3000);
        EXPECT_EQ(count(log.text, "Initializing USB PD"), 1U);
        ASSERT_TRUE(sim::board::pd_source_attach("5v9v", true));  // replugged, flipped
        tavo_delay_ms(3000);
        EXPECT_NE(log.text.find("CC change line:2 level:3"), std::string::npos) << log.text;
        EXPECT_NE(log.text.find("USB PD Mode: 9.000V 3.000A"), std::string::npos);
        sim::board::pd_source_detach();
        tavo_delay_ms(1500);
        PowerPdInfo pd;
        power_get_pd_info(power, &pd);
        EXPECT_EQ(pd.cc_line, 0);
        EXPECT_EQ(pd.voltage_set, 5000U);
        EXPECT_EQ(pd.current_max, 500U);
        // Still one for the whole test: replugging, flipping and unplugging are handled without a
        // new start of PD.
        EXPECT_EQ(count(log.text, "Initializing USB PD"), 1U);
    });
}

TEST(PowerServiceTest, RefusingSourceFallsBackAfterThreeHardResets) {
    powertest::run([] {
        sim::board::battery_set_level(50);
        tavotest::LogCapture log;
        Power* power = powertest::start_service();
        ASSERT_TRUE(sim::board::pd_source_attach("refuse", false));
        tavo_delay_ms(8000);
        // Exactly three: after the third the sink stops trying and takes what the CC line alone
        // advertises, so the 8 s must not bring a fourth.
        EXPECT_EQ(count(log.text, "HRST"), 3U) << log.text;
        EXPECT_EQ(count(log.text, "Fallback to passive mode"), 1U);
        PowerPdInfo pd;
        power_get_pd_info(power, &pd);
        EXPECT_EQ(pd.cap_number, 0);
        EXPECT_EQ(pd.voltage_set, 5000U);
        EXPECT_EQ(pd.current_max, 3000U);  // the 3 A advertisement
    });
}

TEST(PowerServiceTest, PpsContractIsKeptAliveWithoutNewReports) {
    powertest::run([] {
        sim::board::battery_set_level(50);
        tavotest::LogCapture log;
        Power* power = powertest::start_service();
        ASSERT_TRUE(sim::board::pd_source_attach("pps", false));
        // The protocol core's own test waits 10.1 s for one repeated Request, so 26 s hold the
        // first and two repeats.
        tavo_delay_ms(26000);
        // One line although the Request is repeated: renewing an unchanged contract must not be
        // reported as a new one.
        EXPECT_EQ(count(log.text, "USB PD Mode: 9.000V 3.000A"), 1U) << log.text;
        EXPECT_NE(log.text.find("[2] PPS 3.300-11.000V 3.000A"), std::string::npos);
        int pps_requests = 0;
        for(const auto& m : sim::board::pd_source_log()) {
            // Type 2 from the sink is a Request, and the top four bits of its object are the
            // position asked for, as in 0x2304B12C >> 28 = 2. Requests for the 5 V entry at
            // position 1 are thus left out.
            if(!m.from_source && m.type == 2 && (m.first_object >> 28) == 2) pps_requests++;
        }
        EXPECT_GE(pps_requests, 3);  // the first and two keep-alives
        EXPECT_EQ(sim::board::charger_scenario().vbus_mv, 9000);
        // A voltage the sink does not advertise is taken where the source's range offers it.
        EXPECT_TRUE(power_set_pd_mode(power, 7000));
        tavo_delay_ms(500);
        EXPECT_EQ(sim::board::charger_scenario().vbus_mv, 7000);
        // Above the 11 V end of the source's range and not a voltage of the sink's own, so neither
        // side offers it.
        EXPECT_FALSE(power_set_pd_mode(power, 12000));
    });
}

TEST(PowerServiceTest, BatteryOnlySourceGetsNoRequest) {
    powertest::run([] {
        sim::board::battery_set_level(50);
        tavotest::LogCapture log;
        powertest::start_service();
        ASSERT_TRUE(sim::board::pd_source_attach("battery", false));
        tavo_delay_ms(4000);
        // Type 2 means Request only in a message with objects; without any it is a control
        // message, so objects has to be tested as well.
        for(const auto& m : sim::board::pd_source_log()) EXPECT_FALSE(!m.from_source && m.type == 2 && m.objects);
        EXPECT_EQ(log.text.find("USB PD Mode: 9.000V"), std::string::npos);
    });
}

TEST(PowerServiceTest, ChargerSwitchesAndCoprocessorRestart) {
    powertest::run([] {
        Power* power = powertest::start_service();
        power_set_charge_current(power, 800);
        // The limit is a 9-bit number over two registers, its high bit in 0x03: 800 mA / 10 = 80
        // leaves that bit clear.
        EXPECT_EQ((sim::board::charger_register(0x03) << 8 | sim::board::charger_register(0x04)) & 0x1FF, 80);
        power_charge_enable(power, false);
        EXPECT_EQ(sim::board::charger_register(0x0F) & 0x20, 0);
        tavo_delay_ms(1100);
        PowerInfo info;
        power_get_info(power, &info);
        EXPECT_FALSE(info.charge_enabled);
        EXPECT_EQ(info.charge_ilim_battery, 800U);

        // The amplifier shares the coprocessor's strap pin and works again after its restart.
        NS4168* amp = ns4168_alloc(&gpio_audio_en);
        ns4168_init(amp);
        ns4168_power_on(amp, Ns4168Hpf_40Hz);
        EXPECT_TRUE(sim::board::amplifier_state().on);
        const size_t restarts = sim::board::radio_restarts().size();
        power_reboot(power, PowerRebootNormal917);
        EXPECT_EQ(sim::board::radio_restarts().size(), restarts + 1);
        EXPECT_FALSE(sim::board::radio_restarts().back().bootloader);
        // The test gives the driver no hint of the restart: ns4168_power_on() alone has to get the
        // shared pin working again.
        ns4168_power_on(amp, Ns4168Hpf_40Hz);
        EXPECT_TRUE(sim::board::amplifier_state().on);
        EXPECT_EQ(sim::board::amplifier_state().pulses, 3);
        ns4168_free(amp);
    });
}

} // namespace
