// The link against the coprocessor model: the handshake on the wire, frames both ways, the
// error paths a hostile peer can reach, and the link error of a peer that never answers.
#include <gtest/gtest.h>

#include <vector>

#include <sim/radio/link.hpp>

#include "intercom_i.h"
#include "link_fixture.hpp"
#include "status_lights.h"
#include "text_count.hpp"
#include "tavo_hal_power.h"
#include "tavo_kernel.h"
#include "tavo_record.h"

namespace {

Intercom* intercom() { return static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM)); }


TEST(IntercomCrc, CheckValueAndByteWiseForm) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(intercom_crc16(abc, 3), 0x28DB);
    EXPECT_EQ(intercom_crc16(abc, 0), 0);
}

TEST(IntercomFrameCheck, SizeAndCheckDecide) {
    struct Row {
        uint16_t size;
        bool fix_crc;
        bool valid;
    };
    const Row rows[] = {{0, true, true}, {4, true, true}, {1019, true, true}, {1020, true, false},
                        {0xFFFF, true, false}, {4, false, false}};
    for(const Row& row : rows) {
        IntercomFrame frame = {};
        frame.channel = 3;
        frame.data_size = row.size;
        const size_t covered = row.size <= INTERCOM_FRAME_DATA_SIZE ? row.size + 3U : INTERCOM_FRAME_SIZE - 2;
        frame.check = intercom_crc16(reinterpret_cast<const uint8_t*>(&frame), covered);
        if(!row.fix_crc) frame.check ^= 1;
        EXPECT_EQ(intercom_frame_is_valid(&frame), row.valid) << row.size;
    }
    // Bytes behind the payload are outside the check.
    IntercomFrame frame = {};
    frame.data_size = 2;
    frame.check = intercom_crc16(reinterpret_cast<const uint8_t*>(&frame), 5);
    frame.data[2] = 0x77;
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
}

TEST(IntercomLink, HandshakeBytesInOrderThenQuietBeforeFrames) {
    linktest::run([] {
        ASSERT_TRUE(linktest::wait_synced(3000));
        const sim::radio::RadioTrace& t = sim::radio::radio_trace();
        ASSERT_GE(t.sent.size(), 2U);
        size_t i = 0;
        while(i < t.sent.size() && t.sent[i].second == 0x55) i++;
        ASSERT_GE(i, 1U);
        ASSERT_LT(i, t.sent.size());
        EXPECT_EQ(t.sent[i].second, 0xAA);
        const uint64_t aa_ns = t.sent[i].first;
        // The model echoes each leader, the 0xAA last.
        ASSERT_GE(t.answered.size(), 2U);
        EXPECT_EQ(t.answered.front().second, 0x55);
        EXPECT_EQ(t.answered.back().second, 0xAA);
        // Its first frame (the switch position) waits until the microcontroller listens again.
        tavo_delay_ms(300);
        ASSERT_NE(t.first_frame_ns, 0U);
        EXPECT_GE(t.first_frame_ns - aa_ns, 150'000'000U);
    });
}

TEST(IntercomLink, SenderBlocksUntilFirstSync) {
    linktest::run(
        [] {
            const uint8_t command[4] = {1, 0, 0x80, 0xFF};
            EXPECT_EQ(intercom_tx(intercom(), IntercomChannelStatusLights, command, 4, 100), 0U);
            EXPECT_EQ(linktest::radio("radio live"), "ok");
            EXPECT_EQ(intercom_tx(intercom(), IntercomChannelStatusLights, command, 4, 5000), 4U);
            tavo_delay_ms(10);
            EXPECT_EQ(linktest::radio("lights"), "ok 010080ff");
        },
        {.before_link = [] { linktest::radio("radio silent"); }});
}

TEST(IntercomLink, StatusLightCommandsArriveAsOneFrameEachInOrder) {
    linktest::run(
        [] {
            StatusLights* lights = static_cast<StatusLights*>(tavo_record_open(RECORD_STATUS_LIGHTS));
            const StatusLightsCommand first = {StatusLightsPresetStaticColor, {0x00, 0x80, 0xFF}};
            const StatusLightsCommand second = {StatusLightsPresetFade, {0x01, 0x02, 0x03}};
            status_lights_send_command(lights, &first);
            status_lights_send_command(lights, &second);
            ASSERT_TRUE(linktest::wait_synced(3000));
            tavo_delay_ms(200);
            EXPECT_EQ(linktest::radio("lights"), "ok 010080ff 02010203");
        },
        {.status_lights = true});
}

TEST(IntercomLink, TheCoprocessorKeepsOnlyTheNewestStatusLightCommands) {
    linktest::run([] {
        ASSERT_TRUE(linktest::wait_synced(3000));
        for(uint32_t i = 0; i < 300; i++) {
            const uint8_t command[4] = {1, uint8_t(i), uint8_t(i >> 8), 0};
            ASSERT_EQ(intercom_tx(intercom(), IntercomChannelStatusLights, command, 4, 5000), 4U);
        }
        tavo_delay_ms(200);
        const std::string lights = linktest::radio("lights");
        EXPECT_EQ(std::count(lights.begin(), lights.end(), ' '), 256);
        EXPECT_EQ(lights.substr(0, 11), "ok 012c0000");  // command 44 is the oldest kept
        EXPECT_EQ(lights.substr(lights.size() - 9), " 012b0100");  // command 299 the newest
    });
}

// The service holds one command at the dead link and the queue eight more; every later poster
// waits 100 ms for room, then its command is dropped with a log line.
TEST(IntercomLink, PostersWaitBoundedForRoomWhileTheLinkIsDown) {
    linktest::run(
        [] {
            tavotest::LogCapture log;
            StatusLights* lights = static_cast<StatusLights*>(tavo_record_open(RECORD_STATUS_LIGHTS));
            const StatusLightsCommand command = {StatusLightsPresetOff, {0, 0, 0}};
            const uint32_t start = tavo_get_tick();
            for(int i = 0; i < 20; i++) status_lights_send_command(lights, &command);
            EXPECT_EQ(tavo_get_tick() - start, 11U * 100U);
            EXPECT_EQ(testtext::count(log.text, "Queue full, command dropped"), 11U) << log.text;
        },
        {.status_lights = true, .before_link = [] { linktest::radio("radio silent"); }});
}

TEST(IntercomLink, LongPayloadGoesAsFramesOfAtMost1019) {
    linktest::run([] {
        ASSERT_TRUE(linktest::wait_synced(3000));
        std::vector<uint8_t> payload(2039, 0x11);
        EXPECT_EQ(intercom_tx(intercom(), IntercomChannelDebug, payload.data(), payload.size(), TavoWaitForever),
                  payload.size());
        tavo_delay_ms(20);
        // Three valid frames leave: 1019, 1019 and 1 byte of payload.
        EXPECT_EQ(linktest::model_frames(), 3U);
        // A later frame carries the bytes after the earlier ones: here the four that make the
        // second frame a status light command.
        std::vector<uint8_t> lights(INTERCOM_FRAME_DATA_SIZE + 4, 0xEE);
        for(uint8_t i = 0; i < 4; i++) lights[INTERCOM_FRAME_DATA_SIZE + i] = uint8_t(i + 1);
        EXPECT_EQ(intercom_tx(intercom(), IntercomChannelStatusLights, lights.data(), lights.size(), TavoWaitForever),
                  lights.size());
        tavo_delay_ms(20);
        EXPECT_EQ(linktest::radio("lights"), "ok 01020304");
    });
}

// The sender waits for the first sync, its first frame then sticks behind a held CTS: the wait
// for the second frame is what is left of the call's time-out, not a new one, and the stuck
// frame is a transmit error once it has not left for a second.
TEST(IntercomLink, ALaterFrameWaitsOnlyWhatIsLeftOfTheTimeout) {
    linktest::run([] {
        tavotest::LogCapture log;
        struct Result {
            uint32_t elapsed = 0;
            size_t sent = 0;
        } result;
        TavoThread* sender = tavotest::spawn("sender", TavoThreadPriorityNormal, [&result] {
            std::vector<uint8_t> payload(3000, 0x42);
            const uint32_t start = tavo_get_tick();
            result.sent = intercom_tx(intercom(), IntercomChannelDebug, payload.data(), payload.size(), 400);
            result.elapsed = tavo_get_tick() - start;
        });
        ASSERT_TRUE(linktest::wait_synced(300));
        // Inside the quiet time after the sync, before the sender may go.
        ASSERT_EQ(linktest::radio("radio fault cts-held"), "ok");
        const uint32_t synced = tavo_get_tick();
        tavo_thread_join(sender);
        tavo_thread_free(sender);
        EXPECT_EQ(result.sent, INTERCOM_FRAME_DATA_SIZE);
        EXPECT_GE(result.elapsed, 400U);
        EXPECT_LE(result.elapsed, 402U);
        EXPECT_EQ(log.text.find("Other side has died"), std::string::npos) << log.text;
        ASSERT_TRUE(linktest::wait_log(log, "Other side has died", 1000)) << log.text;
        EXPECT_GE(tavo_get_tick() - synced, 1000U);
        EXPECT_LE(tavo_get_tick() - synced, 1120U);
    });
}

TEST(IntercomLink, SilentPeerRetriesAndReportsOnceAfterTenSeconds) {
    linktest::run(
        [] {
            tavotest::LogCapture log;
            int errors = 0;
            TavoPubSubSubscription* sub = tavo_pubsub_subscribe(
                intercom_get_pubsub(intercom()), [](const void*, void* c) { ++*static_cast<int*>(c); }, &errors);
            ASSERT_TRUE(linktest::wait_log(log, "Initial sync keeps failing", 12000));
            EXPECT_EQ(errors, 1);
            EXPECT_GE(tavo_get_tick(), 10000U);
            size_t retries = 0;
            for(size_t at = 0; (at = log.text.find("Initial sync failed, retrying in 500 ms", at)) != std::string::npos;
                at++) {
                retries++;
            }
            EXPECT_GE(retries, 6U);
            tavo_delay_ms(10000);
            EXPECT_EQ(errors, 1);
            EXPECT_EQ(log.text.find("Initial sync keeps failing"), log.text.rfind("Initial sync keeps failing"));
            EXPECT_EQ(linktest::radio("radio live"), "ok");
            EXPECT_TRUE(linktest::wait_synced(3000));
            tavo_pubsub_unsubscribe(intercom_get_pubsub(intercom()), sub);
        },
        {.before_link = [] { linktest::radio("radio silent"); }});
}

struct FaultRow {
    const char* fault;
    const char* log_text;
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.fault; }

class IntercomFault : public ::testing::TestWithParam<FaultRow> {};

// Each fault ends the link or is dropped, and the firmware keeps running.
TEST_P(IntercomFault, LogsAndKeepsRunning) {
    const FaultRow row = GetParam();
    linktest::run(
        [row] {
            tavotest::LogCapture log;
            ASSERT_TRUE(linktest::wait_synced(3000));
            tavo_delay_ms(200);
            ASSERT_EQ(linktest::radio(std::string("radio fault ") + row.fault), "ok");
            // A frame must be on its way for the transmit faults.
            StatusLights* lights = static_cast<StatusLights*>(tavo_record_open(RECORD_STATUS_LIGHTS));
            const StatusLightsCommand command = {StatusLightsPresetStaticColor, {1, 2, 3}};
            status_lights_send_command(lights, &command);
            EXPECT_TRUE(linktest::wait_log(log, row.log_text, 8000)) << log.text;
            tavo_delay_ms(100);
        },
        {.input = true, .status_lights = true});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IntercomFault,
    ::testing::Values(FaultRow{"cts-held", "Other side has died"}, FaultRow{"bad-crc", "Corrupted frame received"},
                      FaultRow{"bad-length", "Corrupted frame received"},
                      FaultRow{"bad-channel", "Frame for channel 16 dropped"},
                      FaultRow{"wrong-size", "Message of 5 bytes dropped"},
                      FaultRow{"no-answer", "Externally requested sync failed"}),
    [](const ::testing::TestParamInfo<FaultRow>& info) {
        std::string name = info.param.fault;
        for(char& c : name) {
            if(c == '-') c = '_';
        }
        return name;
    });

TEST(IntercomLink, ResyncWhileAFrameIsInFlightWaitsForIt) {
    linktest::run(
        [] {
            tavotest::LogCapture log;
            ASSERT_TRUE(linktest::wait_synced(3000));
            tavo_delay_ms(200);
            ASSERT_EQ(linktest::radio("radio fault resync-in-flight"), "ok");
            StatusLights* lights = static_cast<StatusLights*>(tavo_record_open(RECORD_STATUS_LIGHTS));
            const StatusLightsCommand first = {StatusLightsPresetStaticColor, {1, 2, 3}};
            const StatusLightsCommand second = {StatusLightsPresetFade, {4, 5, 6}};
            status_lights_send_command(lights, &first);
            tavo_delay_ms(5);
            ASSERT_TRUE(linktest::wait_synced(3000));
            tavo_delay_ms(200);
            // The frame cut by the request is lost on the peer's side; the link goes on.
            status_lights_send_command(lights, &second);
            tavo_delay_ms(100);
            EXPECT_EQ(linktest::radio("lights"), "ok 02040506");
            EXPECT_NE(linktest::radio("radio status").find("boots=1"), std::string::npos);
            EXPECT_EQ(log.text.find("Other side has died"), std::string::npos) << log.text;
        },
        {.status_lights = true});
}

struct FrameFill {
    uint8_t first;
    uint8_t rest;
};

void PrintTo(const FrameFill& fill, std::ostream* os) { *os << int(fill.first) << "/" << int(fill.rest); }

class IntercomResyncCut : public ::testing::TestWithParam<FrameFill> {};

// The coprocessor echoes every leader it sees in sync mode, so the rest of the frame it cut
// must neither end its sync nor pass for an echo here.
TEST_P(IntercomResyncCut, AFrameOfLeaderBytesKeepsTheLink) {
    const FrameFill fill = GetParam();
    linktest::run([fill] {
        tavotest::LogCapture log;
        ASSERT_TRUE(linktest::wait_synced(3000));
        tavo_delay_ms(200);
        ASSERT_EQ(linktest::radio("radio fault resync-in-flight"), "ok");
        std::vector<uint8_t> payload(INTERCOM_FRAME_DATA_SIZE, fill.rest);
        payload[0] = fill.first;
        ASSERT_EQ(intercom_tx(intercom(), IntercomChannelDebug, payload.data(), payload.size(), 1000), payload.size());
        tavo_delay_ms(5);
        ASSERT_TRUE(linktest::wait_synced(3000));
        tavo_delay_ms(1500);
        const uint8_t command[4] = {1, 7, 8, 9};
        EXPECT_EQ(intercom_tx(intercom(), IntercomChannelStatusLights, command, 4, 1000), 4U);
        tavo_delay_ms(100);
        EXPECT_EQ(linktest::radio("lights"), "ok 01070809");
        for(const char* error : {"Externally requested sync failed", "Corrupted frame received", "Other side has died"}) {
            EXPECT_EQ(log.text.find(error), std::string::npos) << log.text;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Fills, IntercomResyncCut,
                         ::testing::Values(FrameFill{0xAA, 0xAA}, FrameFill{0x55, 0xAA}, FrameFill{0xAA, 0x55},
                                           FrameFill{0x55, 0x55}));

// The watchdog judges the frame, not the time: a frame that left while busier threads held
// the link's service back past the watchdog's time is no transmit error.
TEST(IntercomLink, AFrameThatLeftWhileTheServiceWasHeldBackIsNoTransmitError) {
    linktest::run([] {
        tavotest::LogCapture log;
        ASSERT_TRUE(linktest::wait_synced(3000));
        tavo_delay_ms(200);
        const unsigned before = linktest::model_frames();
        const uint8_t command[4] = {1, 4, 5, 6};
        ASSERT_EQ(intercom_tx(intercom(), IntercomChannelStatusLights, command, 4, 1000), 4U);
        tavo_delay_ms(0);  // the service starts the frame
        TavoThread* busy = tavotest::spawn("busy", TavoThreadPriorityHigh, [] { tavo_delay_us(1500000); });
        tavo_thread_join(busy);
        tavo_thread_free(busy);
        tavo_delay_ms(100);
        EXPECT_EQ(linktest::model_frames(), before + 1);
        EXPECT_EQ(intercom_tx(intercom(), IntercomChannelStatusLights, command, 4, 1000), 4U);
        tavo_delay_ms(100);
        EXPECT_EQ(linktest::model_frames(), before + 2);
        EXPECT_EQ(log.text.find("Other side has died"), std::string::npos) << log.text;
    });
}

TEST(IntercomLink, FailedResyncWithHandlingOffKeepsTheLinkRecoverable) {
    linktest::run(
        [] {
            tavotest::LogCapture log;
            ASSERT_TRUE(linktest::wait_synced(3000));
            tavo_delay_ms(200);
            intercom_error_handling_disable(intercom());
            ASSERT_EQ(linktest::radio("radio fault no-answer"), "ok");
            ASSERT_TRUE(linktest::wait_log(log, "Intercom error in disabled state: 0", 3000)) << log.text;
            // The edge is armed again: the next request gets a sync, and senders go on.
            EXPECT_EQ(linktest::radio("radio live"), "ok");
            EXPECT_EQ(linktest::radio("radio resync"), "ok");
            ASSERT_TRUE(linktest::wait_synced(3000));
            tavo_delay_ms(200);
            const uint8_t command[4] = {3, 9, 8, 7};
            EXPECT_EQ(intercom_tx(intercom(), IntercomChannelStatusLights, command, 4, 1000), 4U);
            tavo_delay_ms(10);
            EXPECT_EQ(linktest::radio("lights"), "ok 03090807");
        });
}

TEST(IntercomLink, CoprocessorResetIntoBootloaderAndBackSyncsAgain) {
    linktest::run([] {
        ASSERT_TRUE(linktest::wait_synced(3000));
        intercom_error_handling_disable(intercom());
        tavo_hal_power_reset_917(true);
        tavo_delay_ms(50);
        EXPECT_NE(linktest::radio("radio status").find("boots=2 mode=bootloader"), std::string::npos);
        tavo_hal_power_reset_917(false);
        // Back in its firmware it asks for a sync, and the link comes up again.
        ASSERT_TRUE(linktest::wait_synced(3000));
        intercom_error_handling_enable(intercom());
        EXPECT_NE(linktest::radio("radio status").find("boots=3 mode=normal"), std::string::npos);
        tavo_delay_ms(200);
        const uint8_t command[4] = {0, 0, 0, 0};
        EXPECT_EQ(intercom_tx(intercom(), IntercomChannelStatusLights, command, 4, 1000), 4U);
        tavo_delay_ms(10);
        EXPECT_EQ(linktest::radio("lights"), "ok 00000000");
    });
}

struct FlashRounds {
    const char* name;
    uint32_t gap_from_us;  // between one round's end and the next one's start
    uint32_t gap_spread_us;
};

void PrintTo(const FlashRounds& rounds, std::ostream* os) { *os << rounds.name; }

class IntercomFlashRounds : public ::testing::TestWithParam<FlashRounds> {};

// The updater's rounds: handling off, the coprocessor into its bootloader for a while, back into
// its firmware, handling on, the next round soon after. Whether a round cuts the sync that the
// coprocessor's boot asked for or comes once it is done, and whatever a sender left in the
// transmitter while CTS was held (frames of leader bytes here, which end the peer's sync mode
// when they reach it), the link works once the coprocessor is back for good.
TEST_P(IntercomFlashRounds, LeaveTheLinkWorking) {
    const FlashRounds rounds = GetParam();
    linktest::run([rounds] {
        tavotest::LogCapture log;
        ASSERT_TRUE(linktest::wait_synced(3000));
        tavo_delay_ms(200);
        volatile bool stop = false;
        TavoThread* sender = tavotest::spawn("sender", TavoThreadPriorityNormal, [&stop] {
            std::vector<uint8_t> leaders(INTERCOM_FRAME_DATA_SIZE, 0xAA);
            while(!stop) {
                intercom_tx(intercom(), IntercomChannelDebug, leaders.data(), leaders.size(), 100);
                tavo_delay_ms(20);
            }
        });
        for(uint32_t bootloader_ms = 0; bootloader_ms <= 1200; bootloader_ms += 10) {
            for(uint32_t round = 0; round < 3; round++) {
                intercom_error_handling_disable(intercom());
                tavo_hal_power_reset_917(true);
                tavo_delay_ms(bootloader_ms);
                tavo_hal_power_reset_917(false);
                intercom_error_handling_enable(intercom());
                tavo_delay_us(rounds.gap_from_us + (bootloader_ms * 37U + round * 1009U) % rounds.gap_spread_us);
            }
            const uint8_t command[4] = {1, uint8_t(bootloader_ms), uint8_t(bootloader_ms >> 8), 7};
            ASSERT_EQ(intercom_tx(intercom(), IntercomChannelStatusLights, command, 4, 3000), 4U) << bootloader_ms;
            tavo_delay_ms(20);
            const std::string lights = linktest::radio("lights");
            char last[12];
            snprintf(last, sizeof last, " %02x%02x%02x07", 1U, bootloader_ms & 0xFFU, bootloader_ms >> 8);
            ASSERT_EQ(lights.substr(lights.size() - 9), last) << bootloader_ms;
        }
        stop = true;
        tavo_thread_join(sender);
        tavo_thread_free(sender);
        for(const char* error : {"Externally requested sync failed", "Other side has died", "Corrupted frame received"}) {
            EXPECT_EQ(log.text.find(error), std::string::npos) << log.text;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Gaps, IntercomFlashRounds,
                         ::testing::Values(FlashRounds{"in_the_boot_sync", 0, 8000},
                                           FlashRounds{"after_the_boot_sync", 150000, 100000}),
                         [](const ::testing::TestParamInfo<FlashRounds>& info) { return info.param.name; });

struct HandedOver {
    const char* fault;
    bool frame;            // a frame must be on its way
    const char* log_text;  // the error, in the disabled state
};

void PrintTo(const HandedOver& row, std::ostream* os) { *os << row.fault; }

class IntercomHandedOver : public ::testing::TestWithParam<HandedOver> {};

// A sync or a frame that began while the coprocessor was handed over (handling off) and fails
// after handling came back on is not the link's error: the coprocessor was in its bootloader
// for part of it. The coprocessor's restart brings the link back.
TEST_P(IntercomHandedOver, AFailureOfWorkBegunWithHandlingOffIsNoLinkError) {
    const HandedOver row = GetParam();
    linktest::run(
        [row] {
            tavotest::LogCapture log;
            ASSERT_TRUE(linktest::wait_synced(3000));
            tavo_delay_ms(200);
            intercom_error_handling_disable(intercom());
            ASSERT_EQ(linktest::radio(std::string("radio fault ") + row.fault), "ok");
            StatusLights* lights = static_cast<StatusLights*>(tavo_record_open(RECORD_STATUS_LIGHTS));
            const StatusLightsCommand first = {StatusLightsPresetStaticColor, {1, 2, 3}};
            if(row.frame) status_lights_send_command(lights, &first);
            tavo_delay_ms(500);
            intercom_error_handling_enable(intercom());
            ASSERT_TRUE(linktest::wait_log(log, row.log_text, 3000)) << log.text;
            tavo_hal_power_reset_917(false);
            ASSERT_TRUE(linktest::wait_synced(3000));
            tavo_delay_ms(200);
            const StatusLightsCommand second = {StatusLightsPresetFade, {4, 5, 6}};
            status_lights_send_command(lights, &second);
            tavo_delay_ms(100);
            const std::string shown = linktest::radio("lights");
            EXPECT_EQ(shown.substr(shown.size() - 9), " 02040506");
            for(const char* error : {"Externally requested sync failed", "Other side has died"}) {
                EXPECT_EQ(log.text.find(error), std::string::npos) << log.text;
            }
        },
        {.status_lights = true});
}

INSTANTIATE_TEST_SUITE_P(Faults, IntercomHandedOver,
                         ::testing::Values(HandedOver{"no-answer", false, "Intercom error in disabled state: 0"},
                                           HandedOver{"cts-held", true, "Intercom error in disabled state: 2"}),
                         [](const ::testing::TestParamInfo<HandedOver>& info) {
                             std::string name = info.param.fault;
                             for(char& c : name) {
                                 if(c == '-') c = '_';
                             }
                             return name;
                         });

TEST(IntercomLink, CorruptFrameWithHandlingOffIsLoggedAndTheNextOneArrives) {
    linktest::run(
        [] {
            tavotest::LogCapture log;
            ASSERT_TRUE(linktest::wait_synced(3000));
            tavo_delay_ms(200);
            intercom_error_handling_disable(intercom());
            ASSERT_EQ(linktest::radio("radio fault bad-crc"), "ok");
            EXPECT_TRUE(linktest::wait_log(log, "Intercom error in disabled state: 1", 1000));
            EXPECT_EQ(linktest::radio("radio fault bad-channel"), "ok");
            EXPECT_TRUE(linktest::wait_log(log, "Frame for channel 16 dropped", 1000));
        });
}

}  // namespace
