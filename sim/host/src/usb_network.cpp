// The USB network of the simulator: options, the PC with its back-end, the capture file and
// the control command.
#include "sim/host/usb_network.hpp"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "sim/cpu_model.hpp"
#include "sim/host/control.hpp"
#include "usb_backends.hpp"

namespace sim::host {
namespace {

// A capture in the classic pcap format (Ethernet), stamped with simulated time.
struct Pcap {
    // Stays -1 when no capture was asked for, which turns record() into a no-op.
    int fd = -1;
    // A reset re-executes the simulator: later images go on with the same capture.
    bool open(const std::string& path, bool first_boot, std::string* error) {
        // Only the first boot empties the file; O_APPEND puts the records of later boots behind
        // those already there.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (first_boot ? O_TRUNC : 0), 0644);
        if (fd < 0) {
            *error = "--pcap: cannot create " + path + ": " + strerror(errno);
            return false;
        }
        // A file with content already has its header, and a second one in the middle would break
        // the records after it.
        if (lseek(fd, 0, SEEK_END) > 0) return true;
        const uint32_t header[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 1};
        return write_all(header, sizeof(header));
    }
    bool write_all(const void* data, size_t size) {
        // A partial write counts as a failure.
        return ::write(fd, data, size) == ssize_t(size);
    }
    // Called for both directions, so the capture holds the traffic in the order the core handled
    // it.
    void record(const Bytes& frame) {
        if (fd < 0) return;
        const uint64_t now = sim::now_ns();
        // Seconds, then microseconds within the second: 2345678901 ns gives 2 and 345678. The two
        // lengths are equal because frames are stored whole.
        const uint32_t header[4] = {uint32_t(now / 1000000000u), uint32_t(now % 1000000000u / 1000u),
                                    uint32_t(frame.size()), uint32_t(frame.size())};
        write_all(header, sizeof(header));
        write_all(frame.data(), frame.size());
    }
};

Pcap g_pcap;
// Filled in by the back-end that starts. With the network off `send` stays empty, so it is tested
// before each call.
UsbBackendPort g_port;

bool parse_port(const std::string& text, uint16_t* port) {
    char* end = nullptr;
    const unsigned long value = strtoul(text.c_str(), &end, 10);
    // The whole text must be a number, so "80x" fails at the character left over. Port 0 is
    // refused, and so is "-1", which strtoul turns into a huge value. `port` is written only on
    // success.
    if (text.empty() || *end != '\0' || value == 0 || value > 65535) return false;
    *port = uint16_t(value);
    return true;
}

}  // namespace

bool usb_network_parse_mode(const std::string& text, UsbNetworkOptions* options, std::string* error) {
    if (text == "slirp") {
        options->mode = UsbNetworkOptions::Mode::Slirp;
    } else if (text == "off") {
        // A prefix test; the length bounds require 1 to 15 characters of name, the most Linux
        // allows for an interface.
        options->mode = UsbNetworkOptions::Mode::Off;
    } else if (text.rfind("tap:", 0) == 0 && text.size() > 4 && text.size() <= 4 + 15) {
        options->mode = UsbNetworkOptions::Mode::Tap;
        options->tap_name = text.substr(4);
    } else {
        *error = "--usb takes slirp, tap:NAME (up to 15 characters) or off, not '" + text + "'";
        return false;
    }
    return true;
}

// Replaces earlier forwards. "8080:80,2222:22" gives two pairs; an empty text or a trailing comma
// leaves an item without a colon and fails.
bool usb_network_parse_forwards(const std::string& text, UsbNetworkOptions* options, std::string* error) {
    options->forwards.clear();
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        const size_t colon = item.find(':');
        uint16_t host = 0, device = 0;
        if (colon == std::string::npos || !parse_port(item.substr(0, colon), &host) ||
            !parse_port(item.substr(colon + 1), &device)) {
            *error = "--usb-forward takes HOST:DEVICE port pairs separated by commas, not '" + text + "'";
            return false;
        }
        options->forwards.emplace_back(host, device);
        // After the last item this is one past the size, which ends the loop.
        start = comma + 1;
    }
    return true;
}

// Capture and back-end come first, so a failure in either returns before the PC touches the USB
// model.
bool usb_network_start(const UsbNetworkOptions& options, bool first_boot, std::function<void(bool)> vbus,
                       std::string* error) {
    if (!options.pcap.empty() && !g_pcap.open(options.pcap, first_boot, error)) return false;
    auto deliver = [](const Bytes& frame) {
        // Recorded before the PC takes it, so frames it then drops still show in the capture.
        g_pcap.record(frame);
        usb_host_pc_send_frame(frame);
    };
    bool started = true;
    if (options.mode == UsbNetworkOptions::Mode::Slirp) started = usb_slirp_start(options, deliver, &g_port, error);
    if (options.mode == UsbNetworkOptions::Mode::Tap) started = usb_tap_start(options.tap_name, deliver, &g_port, error);
    if (!started) return false;
    // The PC starts even with the network off, only unplugged, so the control command can plug it
    // in later.
    usb_host_pc_start({.to_network =
                           [](const Bytes& frame) {
                               g_pcap.record(frame);
                               if (g_port.send) g_port.send(frame);
                           },
                       .vbus = std::move(vbus)},
                      options.mode != UsbNetworkOptions::Mode::Off);
    return true;
}

void usb_network_register_commands() {
    control_register("usb", "plug|unplug", [](const ControlCall& call) {
        const auto& args = call.args();
        if (args.size() != 1 || (args[0] != "plug" && args[0] != "unplug")) return control_usage_error(call, "usb");
        // "plug" on a plugged cable is not ignored: it drops the session and clears what is
        // queued.
        usb_host_pc_plug(args[0] == "plug");
    });
}

}  // namespace sim::host
