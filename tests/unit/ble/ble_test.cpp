// "BleSrv" and its GATT services with the link and power services against the coprocessor
// model: the start sequence and the values the model's GATT server then holds, notifications
// on power events, writes from a central, and the model's faults and silence.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sim/board/board.hpp>

#include "ble.h"
#include "ble_frame.h"
#include "intercom_i.h"
#include "link_fixture.hpp"
#include "power.h"
#include "tavo_hal_info.h"
#include "tavo_hal_power.h"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "tavo_thread.h"

namespace {

struct Entry {
    uint64_t ms;
    std::string what;
};

// The model's record of BLE frames: "ok MS:WHAT ...".
std::vector<Entry> ble_log() {
    // The reply is split at white space, so an entry is one word. A reply of "ok" alone gives an
    // empty vector, which is how a test sees that no frame was sent.
    std::istringstream words(linktest::radio("ble log"));
    std::string word;
    words >> word;
    EXPECT_EQ(word, "ok");
    std::vector<Entry> entries;
    while(words >> word) {
        // The split is at the first colon: "1500:init.0" becomes 1500 and "init.0".
        const size_t colon = word.find(':');
        entries.push_back({std::stoull(word.substr(0, colon)), word.substr(colon + 1)});
    }
    return entries;
}

// Tests take the log's size before a step and pass it as from, so that only the frames logged
// after that point are compared.
std::vector<std::string> whats(const std::vector<Entry>& entries, size_t from = 0) {
    std::vector<std::string> out;
    for(size_t i = from; i < entries.size(); i++) out.push_back(entries[i].what);
    return out;
}

size_t count(const std::vector<Entry>& entries, const std::string& prefix, size_t from = 0) {
    size_t n = 0;
    // rfind with position 0 can match only at the start of the text, which makes this a prefix
    // test: "init." counts init.0 as well as init.3.
    for(size_t i = from; i < entries.size(); i++) n += entries[i].what.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

std::string hex(const std::string& text) {
    std::string out;
    // The unsigned type matters: a negative char would be widened to eight hex digits and cut to
    // the wrong two by the three-byte buffer.
    for(unsigned char c : text) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

// The callback has no captures, so that it can serve as a plain function pointer; the map reaches
// it through the context argument instead. A key reported twice keeps its last value.
std::map<std::string, std::string> device_info() {
    std::map<std::string, std::string> keys;
    tavo_hal_info_get(
        [](const char* key, const char* value, bool, void* context) {
            (*static_cast<std::map<std::string, std::string>*>(context))[key] = value;
        },
        '_', &keys);
    return keys;
}

struct Rig {
    Ble* ble;
    Power* power;
};

// The link synced, then "PowerSrv" and "BleSrv" as the boot starts them; the battery stays
// where the scenario puts it, so only the test's events move the values.
void run(const std::function<void(Rig&)>& body, const sim::board::ChargerScenario& scenario = {}) {
    // A failed ASSERT returns from this lambda only, so without a synced link the services are not
    // started and the body does not run. The scenario is set first so that the power service's
    // first readings already see it.
    linktest::run([&] {
        sim::board::charger_set_scenario(scenario);
        ASSERT_TRUE(linktest::wait_synced(2000));
        tavo_thread_start(tavo_thread_alloc_service("PowerSrv", 2048, power_srv_app, nullptr));
        tavo_thread_start(tavo_thread_alloc_service("BleSrv", 2048, ble_srv, nullptr));
        Rig rig{static_cast<Ble*>(tavo_record_open(RECORD_BLE)), static_cast<Power*>(tavo_record_open(POWER_RECORD))};
        tavo_delay_ms(1500);  // the power service's first readings
        body(rig);
    });
}

// On battery, not charging: present, discharging, level good, constant-current charging type.
constexpr const char* kStatusOnBattery = "00c104";
// Charging from USB: present, a wired source, charging.
constexpr const char* kStatusCharging = "00a304";

TEST(Ble, StartSendsStatusThenFourServiceInitsThenEnable) {
    run([](Rig& rig) {
        // The services are running by now, yet the model is still in reset and has logged nothing:
        // it is ble_start that sends the first frame.
        EXPECT_EQ(linktest::radio("ble table"), "ok state=reset");
        EXPECT_TRUE(ble_log().empty());
        ASSERT_TRUE(ble_start(rig.ble));
        const std::vector<Entry> log = ble_log();
        ASSERT_EQ(whats(log),
                  (std::vector<std::string>{"status", "init.0", "init.1", "init.2", "init.3", "enable"}));
        // Entry 0 is the status request and entry 5 the enable, so the whole sequence must take at
        // least 100 ms.
        EXPECT_GE(log[5].ms - log[0].ms, 100U);

        auto keys = device_info();
        PowerInfo info;
        // The level is read from the power service rather than fixed here; a charge of 80 is
        // expected as the byte "50".
        power_get_info(rig.power, &info);
        char level[3];
        snprintf(level, sizeof level, "%02x", info.charge);
        // The whole table is compared, not parts of it, so an extra, missing or reordered value
        // fails too. Only the first eight characters of the commit are expected.
        const std::string expected = std::string("ok state=advertising") +  //
                                     " 0.0=" + hex(keys["u5_hardware_uid"]) +  //
                                     " 0.1=" + hex(keys["u5_firmware_target"]) +
                                     " 0.2=" + hex(keys["u5_firmware_commit"].substr(0, 8)) +  //
                                     " 1.0=" + level + " 1.1=" + kStatusOnBattery +            //
                                     " 2.0=0000000000 2.1=0000000000 3.0=0000000000 3.1=0000000000";
        EXPECT_EQ(linktest::radio("ble table"), expected);

        // The services are initialised once; later starts only ask and enable.
        ASSERT_TRUE(ble_start(rig.ble));
        EXPECT_EQ(whats(ble_log(), log.size()), (std::vector<std::string>{"status", "enable"}));
        ASSERT_TRUE(ble_stop(rig.ble));
        EXPECT_EQ(ble_log().back().what, "disable");
        // The space after "ready" shows that values still follow: a stop takes the radio down but
        // leaves the table filled.
        EXPECT_EQ(linktest::radio("ble table").rfind("ok state=ready ", 0), 0U);
    });
}

TEST(Ble, ServicesTheCoprocessorKeptAreNotInitialisedAgain) {
    run([](Rig& rig) {
        // What an earlier image of the firmware left in the coprocessor before this one booted.
        Intercom* intercom = static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM));
        for(uint8_t index = 0; index < BLE_SERVICE_COUNT; index++) {
            // The frame is the eight-byte header with the service index and a data size of 1, then
            // one zero data byte. It goes straight through the intercom, so the service has no
            // part in these initialisations.
            const uint8_t init[] = {BleIntercomFrameTypeRequest, BleCommandServiceInit, index, 0, 1, 0, 0, 0, 0};
            ASSERT_EQ(intercom_tx(intercom, IntercomChannelBle, init, sizeof init, 100), sizeof init);
        }
        tavo_delay_ms(50);
        EXPECT_EQ(linktest::radio("ble table"), "ok state=ready");
        ASSERT_TRUE(ble_start(rig.ble));
        ASSERT_TRUE(ble_start(rig.ble));
        // The first BLE_SERVICE_COUNT entries are the init frames sent by hand above and are
        // skipped.
        EXPECT_EQ(whats(ble_log(), BLE_SERVICE_COUNT),
                  (std::vector<std::string>{"status", "enable", "status", "enable"}));
    });
}

// This side initialises the services once per boot: a coprocessor that lost them in a reset of
// its own gets no second initialisation.
TEST(Ble, AfterAResetOfTheCoprocessorAloneTheServicesAreNotInitialisedAgain) {
    run([](Rig& rig) {
        ASSERT_TRUE(ble_start(rig.ble));
        Intercom* intercom = static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM));
        // Error handling stays off from before the reset until the link is synced again, so the
        // break the test causes falls wholly inside that span.
        intercom_error_handling_disable(intercom);
        tavo_hal_power_reset_917(true);
        tavo_delay_ms(50);
        tavo_hal_power_reset_917(false);
        ASSERT_TRUE(linktest::wait_synced(3000));
        intercom_error_handling_enable(intercom);
        tavo_delay_ms(200);
        EXPECT_EQ(linktest::radio("ble table"), "ok state=reset");
        // The size is taken after the reset, so the comparison below holds whether or not the
        // reset emptied the log.
        const size_t before = ble_log().size();
        ASSERT_TRUE(ble_start(rig.ble));
        EXPECT_EQ(whats(ble_log(), before), (std::vector<std::string>{"status", "enable"}));
    });
}

TEST(Ble, EachPowerEventNotifiesLevelThenStatus) {
    run([](Rig& rig) {
        ASSERT_TRUE(ble_start(rig.ble));
        const size_t from = ble_log().size();
        const PowerEventType types[] = {PowerEventChargeAmountUpdate, PowerEventBatteryLowStart,
                                        PowerEventUsbConnectionStateUpdate};
        for(PowerEventType type : types) {
            PowerEvent event = {type};
            // The events are published by hand, with no change in the battery behind them, so the
            // status must be the same in each pair.
            tavo_pubsub_publish(power_get_pubsub(rig.power), &event);
            tavo_delay_ms(50);
        }
        const std::vector<std::string> notes = whats(ble_log(), from);
        // Three events must give exactly six entries, the level at even places and the status at
        // odd ones. This has to be an ASSERT because the loop reads notes[i + 1].
        ASSERT_EQ(notes.size(), 2 * std::size(types));
        for(size_t i = 0; i < notes.size(); i += 2) {
            EXPECT_EQ(notes[i].rfind("notify.1.0=", 0), 0U) << notes[i];
            EXPECT_EQ(notes[i + 1], std::string("notify.1.1=") + kStatusOnBattery);
        }
    });
}

TEST(Ble, BatteryStatusFollowsTheChargerBothWays) {
    run([](Rig& rig) {
        ASSERT_TRUE(ble_start(rig.ble));
        sim::board::ChargerScenario usb;
        usb.vbus = true;
        sim::board::charger_set_scenario(usb);
        // No event is published here: the power service has to notice the new charger state by
        // itself, and the wait gives it time to do so.
        tavo_delay_ms(2500);
        std::vector<Entry> log = ble_log();
        EXPECT_EQ(log.back().what, std::string("notify.1.1=") + kStatusCharging);
        sim::board::charger_set_scenario({});
        tavo_delay_ms(2500);
        log = ble_log();
        EXPECT_EQ(log.back().what, std::string("notify.1.1=") + kStatusOnBattery);
        // Both sides are checked, the notification sent and the value the model's server then
        // holds. The leading space ties the match to the start of a table entry.
        EXPECT_NE(linktest::radio("ble table").find(std::string(" 1.1=") + kStatusOnBattery), std::string::npos);
    });
}

TEST(Ble, CentralWriteIsAnsweredAndLeftToTheService) {
    run([](Rig& rig) {
        EXPECT_EQ(linktest::radio("ble write 2 0 48656c6c6f"), "error: the radio is off");
        ASSERT_TRUE(ble_start(rig.ble));
        tavotest::LogCapture log;
        EXPECT_EQ(linktest::radio("ble write 2 9 00"), "error: no characteristic 2.9");
        EXPECT_EQ(linktest::radio("ble write 2 0 48656c6c6f"), "ok");
        // The "ok" comes from the model as it takes the write; the service's answer and its log
        // line follow later, on its own thread.
        tavo_delay_ms(50);
        EXPECT_EQ(whats(ble_log()).back(), "write-answer.2");
        EXPECT_NE(log.text.find("Nordic UART - write of Uart Rx not handled"), std::string::npos) << log.text;
        // The write has also moved the model from advertising to connected.
        EXPECT_NE(linktest::radio("ble table").find("ok state=connected "), std::string::npos);
        EXPECT_NE(linktest::radio("ble table").find(" 2.0=48656c6c6f "), std::string::npos);
    });
}

TEST(Ble, MalformedAndRogueFramesAreDropped) {
    run([](Rig& rig) {
        ASSERT_TRUE(ble_start(rig.ble));
        tavotest::LogCapture log;
        const struct {
            const char* fault;
            const char* logged;
        } cases[] = {
            {"rogue", "Enable answer without a request, dropped"},
            {"oversize", "Frame of 600 bytes dropped: bad frame size"},
            {"bad-index", "Frame of 8 bytes dropped: no such service"},
            {"bad-size", "Frame of 9 bytes dropped: data size does not match"},
        };
        // The faults run one after another on the same started service, so each must leave it able
        // to handle the next. The expected lines all differ, so text left by an earlier case
        // cannot satisfy a later one.
        for(const auto& c : cases) {
            EXPECT_EQ(linktest::radio(std::string("ble fault ") + c.fault), "ok");
            EXPECT_TRUE(linktest::wait_log(log, c.logged, 200)) << c.fault << "\n" << log.text;
        }
        // Still serving.
        EXPECT_TRUE(ble_stop(rig.ble));
        EXPECT_TRUE(ble_start(rig.ble));
    });
}

TEST(Ble, SilentCoprocessorTimesOutAndALateAnswerIsDropped) {
    run([](Rig& rig) {
        tavotest::LogCapture log;
        linktest::radio("radio silent");
        const uint32_t start = tavo_get_tick();
        EXPECT_FALSE(ble_start(rig.ble));
        const uint32_t waited = tavo_get_tick() - start;
        EXPECT_GE(waited, 2000U);
        // The upper bound leaves room for one time-out of two seconds. A start that went on to its
        // next request after the lost status would wait longer and fail here.
        EXPECT_LT(waited, 2500U);
        EXPECT_NE(log.text.find("GetStatus: no answer from the coprocessor"), std::string::npos) << log.text;
        linktest::radio("radio live");
        // The start has given up by now, so this enable answer matches no waiting request.
        EXPECT_EQ(linktest::radio("ble fault rogue"), "ok");
        EXPECT_TRUE(linktest::wait_log(log, "Enable answer without a request, dropped", 200)) << log.text;
        // Nothing was initialised by the lost start; the next one does it.
        ASSERT_TRUE(ble_start(rig.ble));
        // The count covers the whole log, so the failed start and the good one together may have
        // sent only four.
        EXPECT_EQ(count(ble_log(), "init."), 4U);
    });
}

// Frames shaped like BLE frames, mostly with a fitting size, as a hostile coprocessor could
// send them.
IntercomFrame random_ble_frame(std::mt19937& rng) {
    IntercomFrame frame = {};
    frame.channel = IntercomChannelBle;
    const uint32_t shape = rng() % 8;
    // Shapes 0 to 4 have 8 to 87 bytes and a matching data size, shape 5 has such a length with a
    // random data size, and shapes 6 and 7 have any length from 0 to 1019 with a random data size.
    // Five frames in eight on average therefore get past the size rules.
    frame.data_size = static_cast<uint16_t>(shape < 6 ? BLE_FRAME_HEADER_SIZE + rng() % 80 : rng() % 1020);
    for(uint16_t i = 0; i < frame.data_size; i++) frame.data[i] = static_cast<uint8_t>(rng());
    // Each remainder allows one value beyond the valid ones, type 3, command 7 and index 4, so
    // most frames reach the deeper handling and some are refused for each field.
    frame.data[0] %= 4;
    frame.data[1] %= 8;
    frame.data[2] %= 5;
    const uint32_t data_size = shape < 5 ? frame.data_size - BLE_FRAME_HEADER_SIZE : rng();
    memcpy(&frame.data[4], &data_size, sizeof data_size);
    // The checksum comes last because it covers the fields set above; a later change would leave
    // it stale and the frame would fail on that instead.
    frame.check = intercom_crc16(reinterpret_cast<const uint8_t*>(&frame), frame.data_size + 3U);
    return frame;
}

TEST(Ble, RandomFramesNeverStopTheService) {
    run([](Rig& rig) {
        ASSERT_TRUE(ble_start(rig.ble));
        Intercom* intercom = static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM));
        // The fixed seed gives the same 3000 frames on every run, so a failure can be repeated.
        std::mt19937 rng(0xB1E);
        for(int i = 0; i < 3000; i++) {
            const IntercomFrame frame = random_ble_frame(rng);
            intercom_frame_receive(intercom, &frame);
            // The short sleep after every sixteenth frame lets the service's thread work through
            // what has arrived.
            if(i % 16 == 0) tavo_delay_ms(1);
        }
        tavo_delay_ms(500);
        // A stop and a start both need an answer from the coprocessor, so their success shows that
        // the service still handles requests.
        EXPECT_TRUE(ble_stop(rig.ble));
        EXPECT_TRUE(ble_start(rig.ble));
    });
}

}  // namespace
