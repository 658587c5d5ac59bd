// The coprocessor model's Wi-Fi network produces frames on its own (a peer connects through a
// forwarded port): it announces them with a byte on wake.sock, and a host thread here asks for
// an exchange on the core. While such frames come, simulated time follows the host's, so the
// peers see sane time-outs.
#include "sim/radio/link.hpp"

#include "sim/cpu_model.hpp"
#include "sim/host/board.hpp"

#include <chrono>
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
constexpr int kFlowIdleMs = 2000;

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
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, flow_open ? kFlowIdleMs : -1);
        if (ready == 0) {
            flow_open = false;
            sim_clock_flow_close();
            continue;
        }
        char bytes[64];
        if (ready < 0 || recv(fd, bytes, sizeof bytes, 0) <= 0) break;
        if (!flow_open) {
            flow_open = true;
            sim_clock_flow_open();
        }
        sim::post_input([] { radio_exchange(); });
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
