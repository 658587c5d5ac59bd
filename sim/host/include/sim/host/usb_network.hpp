// The simulator's USB network: the host PC on the cable (usb_host_pc.hpp) with one back-end for
// its side of the network, libslirp (no root) or a TAP device, and an optional capture file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sim::host {

struct UsbNetworkOptions {
    enum class Mode { Slirp, Tap, Off } mode = Mode::Slirp;
    std::string tap_name;
    // host port on 127.0.0.1 -> port of the device's USB address
    std::vector<std::pair<uint16_t, uint16_t>> forwards = {{8080, 80}, {2323, 23}};
    std::string pcap;  // empty: no capture
};

// "slirp", "tap:NAME" or "off".
bool usb_network_parse_mode(const std::string& text, UsbNetworkOptions* options, std::string* error);
// "HOST:DEVICE[,HOST:DEVICE...]", replacing the default forwards.
bool usb_network_parse_forwards(const std::string& text, UsbNetworkOptions* options, std::string* error);

// Starts the PC and its back-end (on the core, before the firmware runs). The capture file
// starts anew on the first boot and goes on after resets. `vbus` is told whenever the cable
// goes in or out: the PC's port powers the board through it.
bool usb_network_start(const UsbNetworkOptions& options, bool first_boot, std::function<void(bool)> vbus,
                       std::string* error);
// The control command "usb plug|unplug".
void usb_network_register_commands();

}  // namespace sim::host
