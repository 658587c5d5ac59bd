// For benchmarks that drive zelkora-sim from outside: loopback ports and a simulator with its
// USB network's ports forwarded, in real-time mode. Needs ZELKORA_SIM (the binary's path).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>

extern char** environ;

namespace benchsim {

// A TCP port on loopback that is free now.
inline uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// A connection to a loopback port, or -1; `timeout_s` bounds each receive when not 0.
inline int connect_to(uint16_t port, int timeout_s = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(timeout_s > 0) {
        timeval limit{timeout_s, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A fresh board's simulator, its output discarded, with the slirp forwards "HOST:DEVICE,...";
// powered off when it goes.
class Simulator {
public:
    Simulator(const char* name, const std::string& forwards) {
        const std::string board = std::string("/tmp/") + name + "_board_" + std::to_string(getpid());
        const char* argv[] = {ZELKORA_SIM, "--headless", "--fresh", "--board", board.c_str(), "--usb-forward",
                              forwards.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn(&pid_, ZELKORA_SIM, &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Simulator() {
        if(pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace benchsim
