// Runs a test body on the booted hardware layer (early phase, then the full clock) with the
// board's chips joined to pins and buses.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <sim/board/board.hpp>
#include <sim/mcu/buses.hpp>
#include <sim/mcu/pins.hpp>

#include "tavo_fixture.hpp"

namespace boardtest {

void run(const std::function<void()>& body);

// Level changes of a pin from now on: (time ns, level).
class PinLog {
public:
    explicit PinLog(sim::mcu::Pin pin);
    ~PinLog();
    std::vector<std::pair<uint64_t, bool>> edges;
    int rising() const;

private:
    int id;
};

// The I2C records of the bus since the last clear, as (address, read, bytes).
std::vector<sim::mcu::I2cRecord> i2c_records();

}  // namespace boardtest
