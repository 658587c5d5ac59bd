// The coprocessor model's Wi-Fi network produces frames on its own (a peer connects through a
// forwarded port, or sends): it announces them with a byte on wake.sock, and a host thread here
// asks for an exchange on the core. Whether simulated time follows the host comes with the
// exchanges' answers (link.cpp), never from these bytes.
#include "sim/radio/link.hpp"

#include "sim/cpu_model.hpp"
#include "sim/host/board.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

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
    for (;;) {
        char bytes[64];
        const ssize_t got = recv(fd, bytes, sizeof bytes, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        sim::post_input([] { radio_exchange(); });
    }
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
