// Nsiway NS4168: its control pin off (low for longer than the shutdown time) shuts the
// amplifier down; from there, a rising edge starts a pulse train whose low pulses (the first
// one included) the chip counts until the pin has stayed high for the latch time; the count
// selects the high-pass corner and the amplifier runs.
// Its audio input is I2S: bits latched on BCLK's rising edge, MSB first, the word select low
// for the left channel and turning one bit before each word's MSB; a word is MSB-justified
// (shorter words padded, longer ones cut to 16 bits). The control pin held high selects the
// left channel, which is what the board does.
#include "models.hpp"
#include "sim/mcu/strict.hpp"

namespace sim::board {
namespace {

constexpr uint64_t kShutdownNs = 100 * sim::kNsPerUs;  // a longer low pulse shuts it down
constexpr uint64_t kLatchNs = 200 * sim::kNsPerUs;     // high this long ends the train

struct Ns4168 {
    AmplifierState state;
    bool counting = false;
    int pulses = 0;
    uint64_t fell_ns = 0;
    sim::EventId latch = 0;
    std::vector<std::pair<uint64_t, bool>> edges;

    void level(bool high) {
        uint64_t now = sim::now_ns();
        sim::mcu::keep_newest(edges);
        edges.emplace_back(now, high);
        if (latch) sim::cancel(latch);
        latch = 0;
        if (!high) {
            fell_ns = now;
            latch = sim::schedule_in(kShutdownNs, [this] {
                latch = 0;
                state.on = false;
                counting = false;
            });
            return;
        }
        bool long_low = now - fell_ns >= kShutdownNs;
        if (long_low || !state.on) {
            if (long_low) {
                counting = true;
                pulses = 1;
            } else if (counting) {
                pulses++;
            }
            if (counting) {
                latch = sim::schedule_in(kLatchNs, [this] {
                    latch = 0;
                    counting = false;
                    state = AmplifierState{true, pulses};
                });
            }
        }
    }
};

// The I2S receiver, across runs of the lines.
struct I2sReceiver {
    bool word_select = true;
    bool collecting = false;
    uint32_t bits = 0;
    uint32_t word = 0;
    std::vector<int16_t> samples;

    void restart() {
        word_select = true;
        collecting = false;
    }
    void latch(bool ws, bool sd) {
        if (collecting && bits < 16) word |= uint32_t(sd) << (15 - bits);
        bits++;
        if (ws == word_select) return;
        if (collecting && !word_select) samples.push_back(int16_t(uint16_t(word)));
        word_select = ws;
        collecting = true;
        bits = 0;
        word = 0;
    }
};

I2sReceiver& receiver() {
    static I2sReceiver* r = new I2sReceiver;
    return *r;
}

Ns4168& chip() {
    static Ns4168* c = new Ns4168;
    return *c;
}

}  // namespace

void amplifier_init() {
    Pin ctrl = net_pin(NetRole::RadioStrapAmpCtrl);
    sim::mcu::pin_watch(ctrl, [](bool high) { chip().level(high); });
}

// Lines that change on the edge the chip latches on break its hold time: it takes no valid
// word and stays silent.
std::span<const int16_t> amplifier_decode(const sim::mcu::SaiLines& lines) {
    I2sReceiver& rx = receiver();
    rx.samples.clear();
    if (lines.restart) rx.restart();
    if (lines.change_on_rising) {
        sim::mcu::diagnose_once("NS4168: SAI1 changes its lines on BCLK's rising edge, where the "
                                "amplifier latches them (CKSTR): nothing decoded",
                                "sim/board");
        rx.samples.assign(lines.frames, 0);
        return rx.samples;
    }
    for (size_t i = 0; i < lines.sd.size() && i < lines.fs.size(); i++) rx.latch(lines.fs[i], lines.sd[i]);
    if (!chip().state.on) std::fill(rx.samples.begin(), rx.samples.end(), 0);
    return rx.samples;
}

AmplifierState amplifier_state() { return chip().state; }
const std::vector<std::pair<uint64_t, bool>>& amplifier_edges() { return chip().edges; }

}  // namespace sim::board
