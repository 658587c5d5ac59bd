// The front matrix: three daisy-chained LED driver chips fed by OCTOSPI1 (D0 data, D1 latch
// enable, the bus clock their data clock) and the row shift register fed by SPI2. The chain's
// stream decoder turns the serial stream back into each chip's registers and the 72x16x3
// 16-bit grey values; it is what the matrix shows and what tests check. Host code; runs on the
// core.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace sim::board {

inline constexpr int kFrontWidth = 72;
inline constexpr int kFrontHeight = 16;
inline constexpr int kLedChips = 3;          // chip 0 drives columns 0..23, nearest the data input
inline constexpr uint8_t kRowBlank = 0x20;   // the row byte that lights no row

struct LedChip {
    // The configuration registers 1..4 as written, per colour word: value[0] is the last word
    // shifted in.
    std::array<std::array<uint16_t, 3>, 4> cfg{};
    bool operating = false;  // EnOp seen after the last power-up or DisOp
};

struct FrontMatrixState {
    bool powered = false;
    std::array<LedChip, kLedChips> chips{};
    // The last complete frame: (72 y + x) * 3 + colour, colours in the frame's B, G, R order.
    std::array<uint16_t, kFrontWidth * kFrontHeight * 3> grey{};
    uint32_t frames = 0;        // complete frames since power-up
    uint32_t vsyncs = 0;
    uint32_t bad_commands = 0;  // register writes without Preactive, unknown LE counts
    uint8_t row = kRowBlank;    // the row byte latched last
    bool rows_on = false;       // a row other than the blank one has been latched
    // Since power-up, in order: 'V' a Vsync, 'F' a complete frame, 'R' the first lit row; the
    // first kEventsKept of them (a panel that animates would add one a frame for ever).
    static constexpr size_t kEventsKept = 64;
    std::string events;
    void note(char event) {
        if (events.size() < kEventsKept) events += event;
    }
};

const FrontMatrixState& front_matrix();
// The matrix as it looks: RGB888 through the LEDs' response; dark while unpowered, not
// operating or with the rows off.
std::array<uint8_t, kFrontWidth * kFrontHeight * 3> front_render();
bool front_write_png(const std::string& path, std::string* error);

}  // namespace sim::board
