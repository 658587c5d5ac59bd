// Runs a test body on the booted hardware layer with the board's chips, and starts the power
// service in it.
#pragma once

#include <functional>
#include <string>

#include <sim/board/board.hpp>

#include "power.h"
#include "tavo_fixture.hpp"

namespace powertest {

// The body runs with the log at Debug level.
void run(const std::function<void()>& body);

// A static scenario: the battery at `mv`, no adapter unless `usb`.
sim::board::ChargerScenario on_battery(uint16_t mv, bool usb = false);

// Starts "PowerSrv" and returns its record.
Power* start_service();

// The events seen on the service's channel, in order.
struct EventLog {
    explicit EventLog(Power* power);
    ~EventLog();
    std::string types;  // one letter per event: 'a' + type
    Power* power;
    TavoPubSubSubscription* subscription;
};

}  // namespace powertest
