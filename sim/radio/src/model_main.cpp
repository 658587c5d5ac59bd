// zelkora-radio: the coprocessor model as a process of its own, so that it outlives resets of
// the microcontroller (which re-execute zelkora-sim). It listens on radio.sock in the board's
// radio folder, answers one exchange per datagram, and ends when its simulator's process is
// gone or the board loses power.
#include "model.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char* kSocketName = "radio.sock";
// Frames its Wi-Fi network makes outside an exchange (a peer's, through a forwarded port) are
// announced here by one byte, so the simulator asks for them with an exchange.
constexpr const char* kWakeName = "wake.sock";
constexpr int kParentPollMs = 500;

[[noreturn]] void usage() {
    fputs("usage: zelkora-radio --dir DIR --parent PID [--config FILE] [--forward HOST:DEVICE,...] [--report FD]\n",
          stderr);
    exit(2);
}

// The socket goes last: whoever finds it gone may start the next model at once, which listens
// on the same forwarded ports and makes a wake socket of its own.
[[noreturn]] void finish(sim::radio::Model& model, int status) {
    model.wifi().stop_network();
    unlink(kWakeName);
    unlink(kSocketName);
    exit(status);
}

int listen_socket(const char* name, int type) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, name, sizeof addr.sun_path - 1);
    unlink(name);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 2) != 0) {
        perror("zelkora-radio: socket");
        exit(1);
    }
    return fd;
}

int g_wake = -1;

void wake() {
    if (g_wake >= 0) {
        const char one = 1;
        (void)!send(g_wake, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

bool parent_gone(pid_t parent) { return kill(parent, 0) != 0 && errno == ESRCH; }

// Serves one datagram; false when the connection ended.
bool serve(int conn, sim::radio::Model& model) {
    static std::vector<uint8_t> buffer(sim::radio::wire::kMaxMessage);
    ssize_t n = recv(conn, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    sim::radio::wire::Message in;
    if (!sim::radio::wire::decode({buffer.data(), size_t(n)}, &in)) {
        fprintf(stderr, "zelkora-radio: malformed message dropped\n");
        return true;
    }
    sim::radio::wire::Message out = model.exchange(in);
    if (model.power_off()) finish(model, 0);
    std::vector<uint8_t> bytes = sim::radio::wire::encode(out);
    return send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Serves the datagrams the connection still holds, without waiting for more.
void drain(int conn, sim::radio::Model& model) {
    pollfd p{conn, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && serve(conn, model)) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    pid_t parent = 0;
    // Where the simulator that started the model hears why it could not start; closed once
    // the model listens.
    int report = -1;
    sim::radio::WifiOptions wifi;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--dir") {
            dir = argv[i + 1];
        } else if (option == "--parent") {
            parent = pid_t(atoi(argv[i + 1]));
        } else if (option == "--config") {
            wifi.config = argv[i + 1];
        } else if (option == "--forward") {
            if (!sim::radio::wifi_parse_forwards(argv[i + 1], &wifi.forwards)) usage();
        } else if (option == "--report") {
            report = atoi(argv[i + 1]);
        } else {
            usage();
        }
    }
    if (dir.empty() || parent <= 0 || argc % 2 == 0) usage();
    signal(SIGPIPE, SIG_IGN);
    mkdir(dir.c_str(), 0755);
    if (chdir(dir.c_str()) != 0) {
        perror("zelkora-radio: board folder");
        return 1;
    }
    sim::radio::Model model(".");
    std::string error;
    if (!model.start_wifi(wifi, wake, &error)) {
        if (report < 0 || write(report, error.data(), error.size()) != ssize_t(error.size())) {
            fprintf(stderr, "zelkora-radio: wifi: %s\n", error.c_str());
        }
        return 1;
    }
    int listener = listen_socket(kSocketName, SOCK_SEQPACKET);
    int wake_listener = listen_socket(kWakeName, SOCK_STREAM);
    if (report >= 0) close(report);
    // The simulator keeps its process id across resets (exec), so the model follows the id.
    int pidfd = int(syscall(SYS_pidfd_open, parent, 0));
    int conn = -1;
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign({{listener, POLLIN, 0}, {conn, POLLIN, 0}, {pidfd, POLLIN, 0}, {wake_listener, POLLIN, 0},
                    {g_wake, POLLIN, 0}});
        int timeout = kParentPollMs;
        model.wifi().poll_fill(&fds, &timeout);
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) finish(model, 1);
        if ((pidfd >= 0 && (fds[2].revents & POLLIN)) || parent_gone(parent)) finish(model, 0);
        if (fds[0].revents & POLLIN) {
            int next = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (next >= 0) {
                // A stalled model may find the next image's connection beside the power-off the
                // last one sent: the old connection's datagrams are served before it goes.
                if (conn >= 0) {
                    drain(conn, model);
                    close(conn);
                }
                conn = next;
            }
        }
        if (fds[3].revents & POLLIN) {
            int next = accept4(wake_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (next >= 0) {
                if (g_wake >= 0) close(g_wake);
                g_wake = next;
            }
        }
        if (g_wake >= 0 && (fds[4].revents & (POLLIN | POLLHUP | POLLERR))) {
            char c;
            if (recv(g_wake, &c, 1, MSG_DONTWAIT) == 0 || (fds[4].revents & (POLLHUP | POLLERR))) {
                close(g_wake);
                g_wake = -1;
            }
        }
        model.wifi().poll_done(fds, ready < 0);
        if (conn >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !serve(conn, model)) {
            close(conn);
            conn = -1;
        }
    }
}
