// The coprocessor model's Wi-Fi network produces frames on its own (a peer connects through a
// forwarded port): it announces them with a byte on wake.sock, and a host thread here asks for
// an exchange on the core. While the model reports an outside peer active, simulated time
// follows the host's, so the peer sees sane time-outs; the network's answers to the device's
// own traffic never make it.
#include "sim/radio/link.hpp"
#include "sim/radio/wire.hpp"

#include "sim/cpu_model.hpp"
#include "sim/host/board.hpp"

#include <cerrno>
#include <mutex>
#include <cstdio>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim::radio {
namespace {

constexpr const char* kKeptFd = "radio-wake";
constexpr const char* kWakeName = "wake.sock";

int connect_wake() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s/%s", sim::host::board_dir_fd(),
             std::string(sim::host::kBoardRadio).c_str(), kWakeName);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// The watched descriptor; the watch alone closes it, under the mutex, so a stop never shuts
// down a number already reused.
std::mutex g_watched_mutex;
int g_watched = -1;

void watch(int fd) {
    sim::host::mark_host_thread();
    bool flow_open = false;
    for (;;) {
        uint8_t bytes[64];
        const ssize_t got = recv(fd, bytes, sizeof bytes, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bool frames = false;
        for (ssize_t i = 0; i < got; i++) {
            const auto what = wire::Wake(bytes[i]);
            frames |= what == wire::Wake::Frames;
            if ((what == wire::Wake::PeerActive) != flow_open &&
                (what == wire::Wake::PeerActive || what == wire::Wake::PeerGone)) {
                flow_open = !flow_open;
                if (flow_open) {
                    sim_clock_flow_open();
                } else {
                    sim_clock_flow_close();
                }
            }
        }
        if (frames) sim::post_input([] { radio_exchange(); });
    }
    if (flow_open) sim_clock_flow_close();
    std::lock_guard lk(g_watched_mutex);
    if (g_watched == fd) g_watched = -1;
    close(fd);
}

}  // namespace

void radio_wake_start() {
    int fd = sim::host::inherited_fd(kKeptFd);
    if (fd < 0) fd = connect_wake();
    if (fd < 0) {
        fprintf(stderr, "zelkora-sim: the coprocessor model's wake socket is missing\n");
        return;
    }
    sim::host::keep_fd(kKeptFd, fd);
    {
        std::lock_guard lk(g_watched_mutex);
        g_watched = fd;
    }
    std::thread(watch, fd).detach();
}

void radio_wake_stop() {
    sim::host::keep_fd(kKeptFd, -1);
    std::lock_guard lk(g_watched_mutex);
    if (g_watched >= 0) shutdown(g_watched, SHUT_RDWR);  // the watch sees the end and returns
}

}  // namespace sim::radio
