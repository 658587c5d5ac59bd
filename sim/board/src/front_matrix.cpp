// The front matrix's LED driver chain and row shift register. Each chip shifts 48 bits (three
// 16-bit words) and passes its oldest bit to the next chip; a command is the number of clocks
// LE stayed high, taken when LE falls or the clock stops. Above the chips' data clock limit
// their inputs miss every other clock edge, so what they decode is garbled.
#include "models.hpp"
#include "sim/board/front_matrix.hpp"
#include "sim/mcu/front.hpp"
#include "sim/mcu/strict.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace sim::board {
namespace {

constexpr uint64_t kChipMask = (uint64_t(1) << 48) - 1;
constexpr int kLatchesPerFrame = kFrontWidth * kFrontHeight / kLedChips;
constexpr uint64_t kMaxDataClockHz = 25000000;

enum Command : uint32_t {
    DataLatch = 1,
    Vsync = 3,
    WriteCfg1 = 4,
    WriteCfg4 = 10,
    EnOp = 12,
    DisOp = 13,
    Preactive = 14,
    Mbist = 15,
};

struct Chain {
    FrontMatrixState state;
    std::array<uint64_t, kLedChips> shift{};
    std::array<uint16_t, kFrontWidth * kFrontHeight * 3> pending{};
    uint32_t le_clocks = 0;
    int latch = 0;
    bool preactive = false;
    bool missed = false;  // the last clock edge above the limit was taken

    void power(bool on);
    void clock_at(bool data, bool le, uint64_t clock_hz);
    void clock(bool data, bool le);
    void clock_byte(uint8_t byte);
    void clock_bytes(const uint8_t* bytes, size_t count, uint64_t clock_hz);
    void shift_in(uint64_t bits, int count);
    void command(uint32_t n);
    void data_latch();
    uint16_t word(int chip, int index) const { return uint16_t(shift[size_t(chip)] >> (32 - 16 * index)); }
};

Chain& chain() {
    static Chain* c = new Chain;
    return *c;
}

void Chain::power(bool on) {
    if (on == state.powered) return;
    *this = Chain{};
    state.powered = on;
}

void Chain::clock(bool data, bool le) {
    if (!state.powered) return;
    if (!le && le_clocks) command(std::exchange(le_clocks, 0));
    uint64_t carry = data;
    for (uint64_t& s : shift) {
        uint64_t out = (s >> 47) & 1;
        s = ((s << 1) | carry) & kChipMask;
        carry = out;
    }
    if (le) le_clocks++;
}

// `count` clocks in one step: their data bits, the first clocked in the highest, and out of
// each chip into the next its oldest bits, in the order they leave it.
void Chain::shift_in(uint64_t bits, int count) {
    if (count == 0) return;
    uint64_t carry = bits;
    for (uint64_t& s : shift) {
        uint64_t out = s >> (48 - count);
        s = ((s << count) | carry) & kChipMask;
        carry = out;
    }
}

// Four clocks a byte: D1 (latch enable) the higher, D0 (data) the lower bit of each pair. The
// bits between two commands are shifted in together; a command sees the chips as a clock by
// clock shift would have left them.
void Chain::clock_byte(uint8_t byte) {
    uint64_t bits = 0;
    int count = 0;
    for (int k = 3; k >= 0; k--) {
        const bool le = (byte >> (2 * k + 1)) & 1;
        if (!le && le_clocks) {
            shift_in(bits, std::exchange(count, 0));
            bits = 0;
            command(std::exchange(le_clocks, 0));
        }
        bits = (bits << 1) | ((byte >> (2 * k)) & 1);
        count++;
        if (le) le_clocks++;
    }
    shift_in(bits, count);
}

// The data bits of a byte's four clocks (D0 of each pair), the first clocked the highest.
constexpr std::array<uint8_t, 256> kDataBits = [] {
    std::array<uint8_t, 256> bits{};
    for (int byte = 0; byte < 256; byte++) {
        bits[size_t(byte)] = uint8_t(((byte >> 3) & 8) | ((byte >> 2) & 4) | ((byte >> 1) & 2) | (byte & 1));
    }
    return bits;
}();
constexpr uint8_t kLatchEnableBits = 0xAA;  // D1 of each pair
constexpr uint64_t kLatchEnableWord = 0xAAAAAAAAAAAAAAAAull;

// The 32 data bits of eight bytes as they lie in memory (the first byte lowest), the first byte's
// first clock the highest: each byte's D0 bits gathered into a nibble, then the nibbles joined.
constexpr uint32_t data_bits_of_eight(uint64_t eight) {
    uint64_t x = eight & ~kLatchEnableWord;
    x = (x | (x >> 1)) & 0x3333333333333333ull;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Full;
    x = __builtin_bswap64(x);
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
    return uint32_t(x | (x >> 16));
}
static_assert(data_bits_of_eight(0x0001000400100040ull) == 0x80402010u);
static_assert(data_bits_of_eight(0x5500000000000055ull) == 0xF000000Fu);

uint64_t load8(const uint8_t* bytes) {
    uint64_t eight;
    memcpy(&eight, bytes, 8);
    return eight;
}

// The 48 data bits of a chip's length of bytes (twelve), the first clocked the highest.
uint64_t data_bits_of_twelve(const uint8_t* bytes) {
    return (uint64_t(data_bits_of_eight(load8(bytes))) << 16) | (data_bits_of_eight(load8(bytes + 4)) & 0xFFFF);
}

// A data latch as the driver sends it: a chain's length of clocks (three chips' 48 bits, 36
// bytes), latch enable only at the very last clock.
constexpr size_t kLatchBytes = 12 * kLedChips;
bool is_plain_data_latch(const uint8_t* bytes) {
    const uint64_t first32 = load8(bytes) | load8(bytes + 8) | load8(bytes + 16) | load8(bytes + 24);
    return (first32 & kLatchEnableWord) == 0 && (load8(bytes + 28) & kLatchEnableWord) == uint64_t(0x02) << 56;
}

// A run of bytes without latch enable, while no command is pending, is only shifting: up to a
// chip's length of it goes in as one shift, a data latch as the driver sends it as three. A
// transfer without a latch-enable clock at all (most of a frame's pixel words) takes nothing else.
void Chain::clock_bytes(const uint8_t* bytes, size_t count, uint64_t clock_hz) {
    if (clock_hz > kMaxDataClockHz) {
        for (size_t i = 0; i < count; i++) {
            for (int k = 3; k >= 0; k--) clock_at((bytes[i] >> (2 * k)) & 1, (bytes[i] >> (2 * k + 1)) & 1, clock_hz);
        }
        return;
    }
    if (!state.powered) return;
    uint64_t bits = 0;
    int run = 0;
    for (size_t i = 0; i < count; i++) {
        // A whole data latch whose first clock has latch enable low: what was pending goes first
        // (a command ends as that clock comes), then the chips take their 48 bits each.
        if (count - i >= kLatchBytes && is_plain_data_latch(bytes + i)) {
            shift_in(std::exchange(bits, 0), std::exchange(run, 0));
            if (le_clocks) command(std::exchange(le_clocks, 0));
            for (size_t chip = 0; chip < size_t(kLedChips); chip++) {
                shift_in(data_bits_of_twelve(bytes + i + 12 * chip), 48);
            }
            le_clocks = 1;
            i += kLatchBytes - 1;
            continue;
        }
        // Eight bytes without a latch-enable clock go in together: their 32 data bits.
        uint64_t eight = 0;
        if (le_clocks == 0 && count - i >= 8 && ((eight = load8(bytes + i)) & kLatchEnableWord) == 0) {
            const uint64_t word = data_bits_of_eight(eight);
            if (run > 16) shift_in(std::exchange(bits, 0), std::exchange(run, 0));
            bits = (bits << 32) | word;
            run += 32;
            if (run == 48) shift_in(std::exchange(bits, 0), std::exchange(run, 0));
            i += 7;
            continue;
        }
        const uint8_t byte = bytes[i];
        if ((byte & kLatchEnableBits) == 0 && le_clocks == 0) {
            bits = (bits << 4) | kDataBits[byte];
            run += 4;
            if (run == 48) shift_in(std::exchange(bits, 0), std::exchange(run, 0));
            continue;
        }
        shift_in(std::exchange(bits, 0), std::exchange(run, 0));
        clock_byte(byte);
    }
    shift_in(bits, run);
}

void Chain::clock_at(bool data, bool le, uint64_t clock_hz) {
    if (clock_hz <= kMaxDataClockHz) return clock(data, le);
    if (state.powered) {
        sim::mcu::diagnose_once("LED drivers: data clock " + std::to_string(clock_hz / 1000) +
                                    " kHz above their " + std::to_string(kMaxDataClockHz / 1000) +
                                    " kHz: every other clock missed",
                                "sim/board");
    }
    missed = !missed;
    if (missed) clock(data, le);
}

// The latch order of a chip: 16 latches per column, rows 15 down to 8, then 0 up to 7.
void Chain::data_latch() {
    int x = latch / 16;
    int r = latch % 16;
    int y = r < 8 ? 15 - r : r - 8;
    for (int c = 0; c < kLedChips; c++) {
        size_t at = size_t(y * kFrontWidth + c * 24 + x) * 3;
        for (int w = 0; w < 3; w++) pending[at + size_t(w)] = word(c, w);
    }
    if (++latch < kLatchesPerFrame) return;
    latch = 0;
    state.grey = pending;
    state.frames++;
    state.note('F');
}

void Chain::command(uint32_t n) {
    if (n == DataLatch) {
        data_latch();
    } else if (n == Vsync) {
        latch = 0;
        state.vsyncs++;
        state.note('V');
    } else if (n >= WriteCfg1 && n <= WriteCfg4 && n % 2 == 0) {
        if (!preactive) {
            state.bad_commands++;
            return;
        }
        for (int c = 0; c < kLedChips; c++) {
            auto& reg = state.chips[size_t(c)].cfg[(n - WriteCfg1) / 2];
            for (int v = 0; v < 3; v++) reg[size_t(v)] = word(c, 2 - v);
        }
        preactive = false;
    } else if (n == EnOp || n == DisOp) {
        for (LedChip& chip : state.chips) chip.operating = n == EnOp;
    } else if (n == Preactive) {
        preactive = true;
    } else if (n > Mbist) {
        state.bad_commands++;
    }
}

}  // namespace

void front_matrix_init() {
    Pin supply = net_pin(NetRole::FrontDisplayPower);
    chain().power(sim::mcu::pin_level(supply));
    sim::mcu::pin_watch(supply, [](bool level) { chain().power(level); });
    sim::mcu::octospi1_attach(
        [](const uint8_t* bytes, size_t count, uint64_t clock_hz) { chain().clock_bytes(bytes, count, clock_hz); },
        [] {
            Chain& c = chain();
            if (c.le_clocks) c.command(std::exchange(c.le_clocks, 0));
        });
    sim::mcu::spi2_attach([](const uint8_t* bytes, size_t count) {
        FrontMatrixState& s = chain().state;
        if (!s.powered || !sim::mcu::tim5_latch_ready()) return;
        for (size_t i = 0; i < count; i++) {
            s.row = bytes[i];
            if (bytes[i] != kRowBlank && !s.rows_on) {
                s.rows_on = true;
                s.note('R');
            }
        }
    });
}

const FrontMatrixState& front_matrix() { return chain().state; }

// A line of the chips' grey-scale PWM, at the configuration the driver writes, takes this many
// GCLK pulses; they step their PWM and their line counter by the pulses they get.
constexpr uint32_t kGclkPerLine = 138;

std::array<uint8_t, kFrontWidth * kFrontHeight * 3> front_render() {
    std::array<uint8_t, kFrontWidth * kFrontHeight * 3> rgb{};
    const FrontMatrixState& s = chain().state;
    sim::mcu::GclkBurst gclk = sim::mcu::tim8_gclk_burst();
    bool running = s.powered && s.rows_on && s.chips[0].operating;
    // No pulse at all leaves the matrix dark, which says enough (an unrouted pin is diagnosed).
    if (running && gclk.pulses && (gclk.pulses != kGclkPerLine || gclk.in_line != gclk.pulses)) {
        sim::mcu::diagnose_once("LED drivers: " + std::to_string(gclk.pulses) + " GCLK pulses a line, " +
                                    std::to_string(gclk.in_line) + " before the row latch; they take " +
                                    std::to_string(kGclkPerLine),
                                "sim/board");
    }
    if (!running || gclk.in_line == 0) return rgb;
    // Fewer pulses cut each line's PWM short; more, or pulses past the row latch, run the
    // chips' line counter ahead of the rows: each row shows the next one's pixels.
    float cut = float(std::min(gclk.in_line, kGclkPerLine)) / float(kGclkPerLine);
    bool ahead = gclk.pulses > kGclkPerLine || gclk.in_line < gclk.pulses;
    for (size_t p = 0; p < size_t(kFrontWidth * kFrontHeight); p++) {
        size_t y = p / kFrontWidth, x = p % kFrontWidth;
        size_t from = (ahead ? (y + 1) % kFrontHeight : y) * kFrontWidth + x;
        for (size_t c = 0; c < 3; c++) {
            // Light follows the PWM duty; the eye (and a screen) sees it through a 1/2.2 curve.
            float duty = std::min(float(s.grey[from * 3 + c]) / 65535.0f, cut);
            rgb[p * 3 + (2 - c)] = uint8_t(std::lround(255.0f * std::pow(duty, 1.0f / 2.2f)));
        }
    }
    return rgb;
}

bool front_write_png(const std::string& path, std::string* error) {
    auto pixels = front_render();
    return write_png(path, kFrontWidth, kFrontHeight, 3, pixels.data(), error);
}

}  // namespace sim::board
