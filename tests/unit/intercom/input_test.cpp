// Keys, switch and encoder from the coprocessor model through the link to "input_events", with
// the service's press, short, long and repeat timing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "input.h"
#include "intercom_i.h"
#include "key_events.hpp"
#include "link_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_pubsub.h"
#include "tavo_record.h"

namespace {

using linktest::Events;
using linktest::Seen;

// The 200 ms also let the coprocessor's first message, its switch position, go by. Events built
// after this call start empty; built before it, they hold that switch event first.
void synced() {
    ASSERT_TRUE(linktest::wait_synced(3000));
    tavo_delay_ms(200);
}

void run_input(const std::function<void()>& body) { linktest::run(body, {.input = true}); }

TEST(InputService, TapGivesPressShortReleaseWithOneSequence) {
    run_input([] {
        synced();
        Events events;
        ASSERT_EQ(linktest::radio("key ok tap"), "ok");
        // The tap's release comes 100 ms after its press, so all three events are in by now.
        tavo_delay_ms(300);
        const std::vector<Seen> ok = events.of(InputKeyOk);
        EXPECT_EQ(Events::types(ok), (std::vector<InputType>{InputTypePress, InputTypeShort, InputTypeRelease}));
        ASSERT_EQ(ok.size(), 3U);
        EXPECT_NE(ok[0].event.sequence_number, 0U);
        for(const Seen& s : ok) EXPECT_EQ(s.event.sequence_number, ok[0].event.sequence_number);
        // Exact, not a range: ticks are simulated time, so a slow host does not stretch them.
        EXPECT_EQ(ok[2].tick - ok[0].tick, 100U);
    });
}

TEST(InputService, HoldGivesLongThenRepeatsAndNoShort) {
    run_input([] {
        synced();
        Events events;
        // Long comes 300 ms after the press and a repeat every 150 ms from there, at 450 and 600.
        // The next would be at 750, after the release at 700. Once long was sent, the release
        // gives no short.
        ASSERT_EQ(linktest::radio("key start hold 700"), "ok");
        tavo_delay_ms(900);
        const std::vector<Seen> start = events.of(InputKeyStart);
        // An assertion, because the lines below index all five events.
        ASSERT_EQ(Events::types(start), (std::vector<InputType>{InputTypePress, InputTypeLong, InputTypeRepeat,
                                                                 InputTypeRepeat, InputTypeRelease}));
        const uint32_t t0 = start[0].tick;
        EXPECT_EQ(start[1].tick - t0, 300U);
        EXPECT_EQ(start[2].tick - t0, 450U);
        EXPECT_EQ(start[3].tick - t0, 600U);
        EXPECT_EQ(start[4].tick - t0, 700U);
    });
}

// Each press of a key is timed afresh, whatever the one before it did, and takes the next
// number of a count that starts at 1 (the switch position the coprocessor sends first).
TEST(InputService, PressesAreNumberedFromOneAndEachIsTimedAfresh) {
    run_input([] {
        // Built before the sync, unlike in the other tests, to catch the switch event that takes
        // number 1.
        Events events;
        synced();
        ASSERT_FALSE(events.seen.empty());
        EXPECT_EQ(events.seen[0].event.sequence_number, 1U);
        // Held for 500 ms, the key gets long at 300 and one repeat at 450; the next, at 600, would
        // come too late.
        ASSERT_EQ(linktest::radio("key ok hold 500"), "ok");
        tavo_delay_ms(600);
        ASSERT_EQ(linktest::radio("key ok tap"), "ok");
        tavo_delay_ms(300);
        const std::vector<Seen> ok = events.of(InputKeyOk);
        ASSERT_EQ(Events::types(ok), (std::vector<InputType>{InputTypePress, InputTypeLong, InputTypeRepeat,
                                                              InputTypeRelease, InputTypePress, InputTypeShort,
                                                              InputTypeRelease}));
        EXPECT_EQ(ok[0].event.sequence_number, 2U);
        // Index 4 is the second press, after the press, long, repeat and release of the first.
        EXPECT_EQ(ok[4].event.sequence_number, 3U);
        // A key held for a minute is long once, then repeats.
        ASSERT_EQ(linktest::radio("key back hold 60000"), "ok");
        tavo_delay_ms(60100);
        const std::vector<Seen> back = events.of(InputKeyBack);
        size_t longs = 0, repeats = 0;
        for(const Seen& s : back) {
            longs += s.event.type == InputTypeLong;
            repeats += s.event.type == InputTypeRepeat;
        }
        EXPECT_EQ(longs, 1U);
        // 59700 / 150 is 398, and the last repeat falls on 300 + 398 * 150 = 60000 ms, the very
        // moment of the release. It is expected to be sent all the same.
        EXPECT_EQ(repeats, (60000U - 300U) / 150U);
    });
}

TEST(InputService, SwitchMoveGivesItsKeyAndAbsoluteState) {
    run_input([] {
        synced();
        Events events;
        ASSERT_EQ(linktest::radio("switch 3"), "ok");
        tavo_delay_ms(50);
        // A switch position has no hold time, so one message gives the whole press, short and
        // release.
        EXPECT_EQ(Events::types(events.of(InputKeyApps)),
                  (std::vector<InputType>{InputTypePress, InputTypeShort, InputTypeRelease}));
        Input* input = static_cast<Input*>(tavo_record_open(RECORD_INPUT));
        // The key is released again by now, but the position stays in the absolute state.
        EXPECT_EQ(input_get_absolute_state(input).switch_position, InputSwitchPositionApps);
    });
}

TEST(InputService, EncoderDeltaGivesOneStepWhateverItsSize) {
    run_input([] {
        synced();
        Events events;
        // Three messages give three steps: -3 is not taken as three of them, and 0 is not skipped.
        ASSERT_EQ(linktest::radio("encoder -3"), "ok");
        ASSERT_EQ(linktest::radio("encoder 0"), "ok");
        ASSERT_EQ(linktest::radio("encoder 2"), "ok");
        tavo_delay_ms(50);
        const std::vector<InputType> one = {InputTypePress, InputTypeShort, InputTypeRelease};
        std::vector<InputType> two = one;
        two.insert(two.end(), one.begin(), one.end());
        EXPECT_EQ(Events::types(events.of(InputKeyDown)), two);
        EXPECT_EQ(Events::types(events.of(InputKeyUp)), one);
    });
}

TEST(InputService, ChangesAreHandledInArrivalOrder) {
    run_input([] {
        synced();
        Events events;
        // Release and a new press of the same key back to back: the key ends held.
        ASSERT_EQ(linktest::radio("key back press"), "ok");
        tavo_delay_ms(20);
        ASSERT_EQ(linktest::radio("key back release"), "ok");
        // Sent with no delay after the release. Were only the latest state kept, the two would
        // cancel out and the release and second press would be lost.
        ASSERT_EQ(linktest::radio("key back press"), "ok");
        tavo_delay_ms(20);
        // No short follows the second press, because short is decided at the release, and this key
        // is still held.
        EXPECT_EQ(Events::types(events.of(InputKeyBack)),
                  (std::vector<InputType>{InputTypePress, InputTypeShort, InputTypeRelease, InputTypePress}));
        Input* input = static_cast<Input*>(tavo_record_open(RECORD_INPUT));
        EXPECT_EQ(input_get_absolute_state(input).buttons, InputButtonMaskBack);
    });
}

// Values a hostile coprocessor can put in a message of the right size.
TEST(InputService, OutOfRangeValuesAreLoggedAndDropped) {
    run_input([] {
        synced();
        tavotest::LogCapture log;
        Events events;
        Intercom* intercom = static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM));
        // Byte 0 of a message selects button (0) or switch (1), and byte 2 carries the value under
        // test. A null log_text stands for a message with an unknown first byte, for which no log
        // line is checked.
        struct Row {
            uint8_t message[4];
            const char* log_text;
        };
        const Row rows[] = {{{0, 0, 3, 0}, "Unknown button 3 dropped"},
                            {{0, 0, 255, 1}, "Unknown button 255 dropped"},
                            {{1, 0, 5, 0}, "Unknown switch position 5 dropped"},
                            {{1, 0, 200, 0}, "Unknown switch position 200 dropped"},
                            {{7, 0, 0, 0}, nullptr}};
        for(const Row& row : rows) {
            IntercomFrame frame = {};
            frame.channel = IntercomChannelInput;
            frame.data_size = 4;
            memcpy(frame.data, row.message, 4);
            // The check covers the channel byte, the two size bytes and the payload, 3 + 4 = 7.
            // With a wrong one the frame would be dropped as corrupted and never reach the input
            // code.
            frame.check = intercom_crc16(reinterpret_cast<const uint8_t*>(&frame), 7);
            intercom_frame_receive(intercom, &frame);
            if(row.log_text) {
                // Looked up with no delay, so the value has to be judged inside
                // intercom_frame_receive, on this thread.
                EXPECT_NE(log.text.find(row.log_text), std::string::npos) << row.log_text;
            }
        }
        // Time for the input service to publish an event, had a value slipped through to it.
        tavo_delay_ms(50);
        EXPECT_TRUE(events.seen.empty());
    });
}

// Runs without linktest::run, since the names need neither the link nor the service.
TEST(InputService, NamesOfKeysAndTypes) {
    EXPECT_STREQ(input_get_key_name(InputKeyUp), "InputKeyUp");
    EXPECT_STREQ(input_get_key_name(InputKeySettings), "InputKeySettings");
    EXPECT_STREQ(input_get_type_name(InputTypeRepeat), "InputTypeRepeat");
    EXPECT_STREQ(input_get_type_name(InputTypePress), "InputTypePress");
}

}  // namespace
