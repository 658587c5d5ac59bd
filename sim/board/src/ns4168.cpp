// Nsiway NS4168: its control pin off (low for longer than the shutdown time) shuts the
// amplifier down; from there, a rising edge starts a pulse train whose low pulses (the first
// one included) the chip counts until the pin has stayed high for the latch time; the count
// selects the high-pass corner and the amplifier runs.
#include "models.hpp"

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

Ns4168& chip() {
    static Ns4168* c = new Ns4168;
    return *c;
}

}  // namespace

void amplifier_init() {
    Pin ctrl = net_pin(NetRole::RadioStrapAmpCtrl);
    sim::mcu::pin_watch(ctrl, [](bool high) { chip().level(high); });
}

AmplifierState amplifier_state() { return chip().state; }
const std::vector<std::pair<uint64_t, bool>>& amplifier_edges() { return chip().edges; }

}  // namespace sim::board
