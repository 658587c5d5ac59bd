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

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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

// A socket listening on a free loopback port, which `port` receives.
inline int listen_on_loopback(uint16_t* port) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener, 1);
    socklen_t size = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    *port = ntohs(address.sin_port);
    return listener;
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

// One line of the ratio report: the rate of a benchmark through the device beside the same work
// on the host, both read from `counter` ("bytes_per_second", "items_per_second").
struct Ratio {
    const char* what;
    const char* device_benchmark;
    const char* host_benchmark;
    const char* counter;
    double scale;  // the printed unit's size in counter units
    const char* unit;
};

// The console report, then each ratio as "what: USB link R unit, host loopback R unit, ratio 1:N".
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for(const Run& run : runs) {
            for(const Ratio& ratio : ratios_) {
                const bool device = run.benchmark_name().rfind(ratio.device_benchmark, 0) == 0;
                const bool host = run.benchmark_name().rfind(ratio.host_benchmark, 0) == 0;
                if((device || host) && run.counters.count(ratio.counter)) {
                    rates_[run.benchmark_name().substr(0, strlen(device ? ratio.device_benchmark
                                                                      : ratio.host_benchmark))] =
                        double(run.counters.at(ratio.counter));
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for(const Ratio& ratio : ratios_) {
            const double device = rates_[ratio.device_benchmark], host = rates_[ratio.host_benchmark];
            if(device > 0 && host > 0) {
                printf("%s: USB link %.2f%s, host loopback %.1f%s, ratio 1:%.0f\n", ratio.what, device / ratio.scale,
                       ratio.unit, host / ratio.scale, ratio.unit, host / device);
            }
        }
    }

private:
    std::vector<Ratio> ratios_;
    std::map<std::string, double> rates_;
};

// A benchmark program's main: runs the benchmarks and prints the ratios.
inline int run_with_ratios(int argc, char** argv, std::vector<Ratio> ratios) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchsim
