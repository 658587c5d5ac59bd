/*
 * Runs a test body once the board and the full clock are up, with the I2C trace cleared just
 * before so that it holds only the body's transfers, and logs pin edges for as long as a PinLog
 * lives.
 */
#include "board_fixture.hpp"

#include <sim/cpu_model.hpp>

#include "tavo_hal_clock.h"

namespace boardtest {

void run(const std::function<void()>& body) {
    tavotest::run_hal(
        [&body] {
            tavo_hal_clock_init();
            sim::mcu::i2c1_clear_trace();
            body();
        },
        [] { sim::board::board_init(); });
}

// The watch keeps this object's address, so a PinLog must stay where it was built until its
// destructor removes the watch.
PinLog::PinLog(sim::mcu::Pin pin)
    : id(sim::mcu::pin_watch(pin, [this](bool level) { edges.emplace_back(sim::now_ns(), level); })) {}

PinLog::~PinLog() {
    sim::mcu::pin_unwatch(id);
}

int PinLog::rising() const {
    int n = 0;
    for(const auto& e : edges) n += e.second;
    return n;
}

std::vector<sim::mcu::I2cRecord> i2c_records() {
    return sim::mcu::i2c1_trace();
}

}  // namespace boardtest
