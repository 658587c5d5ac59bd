// Runs a test body on the hardware layer at full speed with the link service ("IntercomSrv")
// joined to a coprocessor model process of its own (a new board folder per process), and
// optionally the services that stand on the link.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tavo_fixture.hpp"

namespace linktest {

struct Services {
    bool input = false;
    bool status_lights = false;
    bool cli_intercom = false;
    std::function<void()> before_link = nullptr;  // in the test thread, before "IntercomSrv" starts
};

void run(const std::function<void()>& body, const Services& services = {});

// A control line for the model ("key ok tap", "lights", ...); returns its answer.
std::string radio(const std::string& line);
// The valid frames the model has received so far.
unsigned model_frames();
// Waits (simulated time) until the model reports the link synced, at most max_ms.
bool wait_synced(uint32_t max_ms);
// Waits until the log shows text, at most max_ms; polls in simulated time.
bool wait_log(const tavotest::LogCapture& log, const std::string& text, uint32_t max_ms);

}  // namespace linktest
