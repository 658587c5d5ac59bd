// Random frames, as a hostile coprocessor could send them, through the link's receive path into
// the input service and the shell bridge: nothing may crash, hang or stop the services.
#include <gtest/gtest.h>

#include <random>

#include "input.h"
#include "intercom_i.h"
#include "link_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_record.h"

namespace {

int cli_registry;
constexpr int kFrames = 20000;

// Mostly frames that pass the check, with payloads shaped like the channels' messages.
IntercomFrame random_frame(std::mt19937& rng) {
    IntercomFrame frame;
    uint8_t* raw = reinterpret_cast<uint8_t*>(&frame);
    for(size_t i = 0; i < sizeof frame; i++) raw[i] = static_cast<uint8_t>(rng());
    const uint32_t shape = rng() % 16;
    frame.channel = shape < 12 ? static_cast<uint8_t>(rng() % 7) : static_cast<uint8_t>(rng());
    if(shape < 6) {
        frame.data_size = static_cast<uint16_t>(rng() % 8);
    } else if(shape < 14) {
        frame.data_size = static_cast<uint16_t>(rng() % (INTERCOM_FRAME_DATA_SIZE + 1));
    } else {
        frame.data_size = static_cast<uint16_t>(rng());
    }
    if(frame.channel == 0 && frame.data_size == 4) frame.data[0] = static_cast<uint8_t>(rng() % 4);
    if(frame.channel == 4 && frame.data_size >= 1 && frame.data_size <= 64 && (rng() & 1)) {
        frame.data[0] = static_cast<uint8_t>((rng() % 4) << 6 | (frame.data_size - 1));
    }
    if(rng() % 10 != 0 && frame.data_size <= INTERCOM_FRAME_DATA_SIZE) {
        frame.check = intercom_crc16(raw, frame.data_size + 3U);
    }
    return frame;
}

TEST(IntercomFuzz, RandomFramesNeverStopTheServices) {
    linktest::run(
        [] {
            tavotest::LogCapture log;
            Intercom* intercom = static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM));
            Input* input = static_cast<Input*>(tavo_record_open(RECORD_INPUT));
            tavo_record_open("cli_intercom");
            intercom_error_handling_disable(intercom);
            std::mt19937 rng(0x917);
            for(int i = 0; i < kFrames; i++) {
                const IntercomFrame frame = random_frame(rng);
                intercom_frame_receive(intercom, &frame);
                if(i % 64 == 0) tavo_delay_ms(1);
            }
            tavo_delay_ms(1000);
            // Still serving: the input service answers, and bad frames were only logged.
            input_get_absolute_state(input);
            EXPECT_NE(log.text.find("Intercom error in disabled state: 1"), std::string::npos);
            EXPECT_NE(log.text.find("dropped"), std::string::npos);
        },
        {.input = true,
         .cli_intercom = true,
         .before_link = [] {
             tavo_record_create("cli", &cli_registry);
             linktest::radio("radio silent");
         }});
}

}  // namespace
