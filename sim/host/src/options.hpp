// The command line of zelkora-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/host/usb_network.hpp"

namespace sim::host {

struct Options {
    std::string board = "build/board";
    bool fresh = false;
    bool blank_card = false;
    bool window = true;  // opens when the host has a display; --headless (what tests pass) keeps it closed
    bool virtual_time = false;
    bool console_pty = false;
    std::string control = "control.sock";  // empty (--control none): no control socket
    bool control_given = false;            // named on the command line, as test harnesses do
    bool halt_wait = false;
    UsbNetworkOptions usb;
    std::string radio_config;                     // the coprocessor's access points (JSON)
    std::string wifi_forward = "8081:80,2324:23";  // into the device over Wi-Fi
    std::string audio_out;  // empty: no WAV capture of the speaker
    std::optional<uint64_t> rng_seed;  // none: the random number generator gives host entropy
    // "auto": free loopback ports, chosen at the first start and kept across resets
    bool usb_forward_auto = false;
    bool wifi_forward_auto = false;
    bool help = false;
    bool version = false;
};

// Parses argv[1..]; on a bad command line returns false with what is wrong.
bool options_parse(const std::vector<std::string>& args, Options* options, std::string* error);
const char* options_usage();

}  // namespace sim::host
