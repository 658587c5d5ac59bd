// For benchmarks that drive zelkora-sim from outside: loopback ports and a simulator with its
// USB network's ports forwarded, in real-time mode. Needs ZELKORA_SIM (the binary's path).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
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
        // Free Wi-Fi forwards: another simulator on this host may hold the default ports.
        const char* argv[] = {ZELKORA_SIM,  "--headless",     "--fresh", "--board", board.c_str(), "--usb-forward",
                              forwards.c_str(), "--wifi-forward", "auto",    nullptr};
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

// A fresh board's simulator in virtual time, driven through its control socket (the clock held
// from the start); output discarded. `extra` adds options. Powered off when it goes.
class ControlledSimulator {
public:
    ControlledSimulator(const char* name, const std::vector<std::string>& extra) {
        char folder[] = "/tmp/zelkora-bench-XXXXXX";
        if(!mkdtemp(folder)) return;
        folder_ = folder;
        board_ = folder_ + "/" + name;
        socket_ = board_ + "/control.sock";
        // Free Wi-Fi forwards: another simulator on this host may hold the default ports.
        std::vector<std::string> args = {ZELKORA_SIM, "--headless", "--virtual-time", "--rng-seed", "1",
                                         "--fresh",   "--board",    board_,           "--control",  "control.sock",
                                         "--wifi-forward", "auto"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for(std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if(posix_spawn(&pid_, ZELKORA_SIM, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ControlledSimulator() {
        if(fd_ >= 0) close(fd_);
        if(pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if(!folder_.empty()) {
            const std::string rm = "rm -rf '" + folder_ + "'";
            if(system(rm.c_str()) != 0) fprintf(stderr, "left behind: %s\n", folder_.c_str());
        }
    }
    ControlledSimulator(const ControlledSimulator&) = delete;
    ControlledSimulator& operator=(const ControlledSimulator&) = delete;

    pid_t pid() const { return pid_; }

    // One answer line; empty when the simulator went. A connection lost to a reset (a fresh
    // board resets once on its first boot) is made again and the request sent again.
    std::string command(const std::string& line) {
        for(int attempt = 0; attempt < 5 && pid_ > 0; attempt++) {
            if(fd_ < 0 && !connect_control()) break;
            const std::string out = line + "\n";
            if(send(fd_, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size())) {
                while(buffer_.find('\n') == std::string::npos) {
                    char chunk[512];
                    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
                    if(n <= 0) break;
                    buffer_.append(chunk, size_t(n));
                }
                const size_t nl = buffer_.find('\n');
                if(nl != std::string::npos) {
                    std::string answer = buffer_.substr(0, nl);
                    buffer_.erase(0, nl + 1);
                    return answer;
                }
            }
            close(fd_);
            fd_ = -1;
            buffer_.clear();
            usleep(50 * 1000);
        }
        return "";
    }

    // The NAME=VALUE words of an answer.
    static std::map<std::string, double> fields(const std::string& answer) {
        std::map<std::string, double> out;
        std::istringstream words(answer);
        std::string word;
        while(words >> word) {
            const size_t eq = word.find('=');
            if(eq != std::string::npos) out[word.substr(0, eq)] = atof(word.c_str() + eq + 1);
        }
        return out;
    }

private:
    bool connect_control() {
        for(int attempt = 0; attempt < 1000; attempt++) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
            if(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
            close(fd_);
            fd_ = -1;
            usleep(10 * 1000);
        }
        return false;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string folder_, board_, socket_, buffer_;
};

// Host CPU seconds (user and system) a process used so far; 0 when it cannot be read.
inline double process_cpu_seconds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if(!f) return 0;
    char text[1024] = {};
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    const char* end = strrchr(text, ')');  // the name may hold spaces
    if(n == 0 || !end) return 0;
    std::istringstream rest(end + 2);
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for(int i = 3; i <= 15 && rest >> field; i++) {
        if(i == 14) utime = std::stoull(field);
        if(i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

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
