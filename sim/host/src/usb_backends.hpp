// The back-ends of the USB network's PC side. Each runs its I/O on a host thread of its own and
// hands frames for the device to the core with sim::post_input.
#pragma once

#include <functional>
#include <string>

#include "sim/host/usb_host_pc.hpp"
#include "sim/host/usb_network.hpp"

namespace sim::host {

// A back-end: `send` takes a frame from the device (on the core) to the network.
struct UsbBackendPort {
    std::function<void(const Bytes& frame)> send;
};

// `deliver` runs on the core with each frame for the device.
bool usb_slirp_start(const UsbNetworkOptions& options, std::function<void(const Bytes&)> deliver,
                     UsbBackendPort* port, std::string* error);
bool usb_tap_start(const std::string& name, std::function<void(const Bytes&)> deliver, UsbBackendPort* port,
                   std::string* error);

}  // namespace sim::host
