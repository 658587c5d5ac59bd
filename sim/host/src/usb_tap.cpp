// The USB network's PC side on a TAP device, for a real host stack (root). Its flows cannot be
// seen, so simulated time follows the host while it is open.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "sim/cpu_model.hpp"
#include "sim/host/board.hpp"
#include "usb_backends.hpp"

namespace sim::host {

bool usb_tap_start(const std::string& name, std::function<void(const Bytes&)> deliver, UsbBackendPort* port,
                   std::string* error) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("--usb tap: cannot open /dev/net/tun: ") + strerror(errno);
        return false;
    }
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        *error = "--usb tap:" + name + ": " + strerror(errno);
        close(fd);
        return false;
    }
    sim_clock_flow_open();
    port->send = [fd](const Bytes& frame) { (void)!write(fd, frame.data(), frame.size()); };
    std::thread([fd, deliver = std::move(deliver)] {
        mark_host_thread();
        uint8_t buffer[2048];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            Bytes frame(buffer, buffer + got);
            sim::post_input([&deliver, frame = std::move(frame)] { deliver(frame); });
        }
    }).detach();
    return true;
}

}  // namespace sim::host
