// The coprocessor's side of its shared pins: it samples the boot strap when its reset is
// released, and drives its half of the open-drain interrupt line. The coprocessor itself runs
// elsewhere; it hears restarts through the listener.
#include "models.hpp"
#include "sim/mcu/strict.hpp"

namespace sim::board {
namespace {

struct RadioPins {
    uint64_t reset_fell_ns = 0;
    std::vector<RadioRestart> restarts;
    std::function<void(const RadioRestart&)> listener;

    void reset_level(bool high) {
        uint64_t now = sim::now_ns();
        if (!high) {
            reset_fell_ns = now;
            return;
        }
        RadioRestart r{now, now - reset_fell_ns, !sim::mcu::pin_level(net_pin(NetRole::RadioStrapAmpCtrl))};
        sim::mcu::keep_newest(restarts);
        restarts.push_back(r);
        if (listener) listener(r);
    }
};

RadioPins& pins() {
    static RadioPins* p = new RadioPins;
    return *p;
}

}  // namespace

void radio_init() {
    sim::mcu::pin_watch(net_pin(NetRole::RadioReset), [](bool high) { pins().reset_level(high); });
}

const std::vector<RadioRestart>& radio_restarts() { return pins().restarts; }

void radio_set_restart_listener(std::function<void(const RadioRestart&)> listener) {
    pins().listener = std::move(listener);
}

void radio_drive_irq(bool low) {
    sim::mcu::pin_drive(net_pin(NetRole::RadioIrq), low ? sim::mcu::Drive::Low : sim::mcu::Drive::None);
}

}  // namespace sim::board
