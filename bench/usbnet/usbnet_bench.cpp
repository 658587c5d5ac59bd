// TCP into the firmware over the simulated USB link: a client on the host sends to the device's
// iperf server (port 5001) through the slirp forward, in real time. Host loopback TCP to a
// local sink in the same run is the host's own limit; the ratio is reported.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr size_t kChunk = 16 * 1024;
constexpr size_t kPerIteration = 1 << 20;

uint16_t free_port() {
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

int connect_to(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, size_t bytes) {
    // Zeros: as iperf's first bytes they ask for a plain test, no answer connection.
    static const std::vector<char> chunk(kChunk, 0);
    while(bytes > 0) {
        const ssize_t sent = send(fd, chunk.data(), std::min(bytes, kChunk), MSG_NOSIGNAL);
        if(sent <= 0) return false;
        bytes -= size_t(sent);
    }
    return true;
}

struct Device {
    pid_t pid = -1;
    uint16_t port = 0;
    Device() {
        port = free_port();
        const std::string board = "/tmp/bench_usbnet_board_" + std::to_string(getpid());
        const std::string forwards = std::to_string(free_port()) + ":80," + std::to_string(free_port()) + ":23," +
                                 std::to_string(port) + ":5001";
        const char* argv[] = {ZELKORA_SIM, "--headless", "--fresh", "--board", board.c_str(), "--usb-forward",
                              forwards.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn(&pid, ZELKORA_SIM, &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Device() {
        if(pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // The device is up once its iperf server takes a connection and keeps it.
    int connect_ready() {
        for(int attempt = 0; attempt < 300; attempt++) {
            const int fd = connect_to(port);
            if(fd >= 0 && send_all(fd, 1024)) {
                usleep(100 * 1000);
                char probe;
                if(recv(fd, &probe, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) return fd;
            }
            if(fd >= 0) close(fd);
            usleep(100 * 1000);
        }
        return -1;
    }
};

void BM_UsbLinkTcpIntoFirmware(benchmark::State& state) {
    Device device;
    const int fd = device.connect_ready();
    if(fd < 0) {
        state.SkipWithError("the device's iperf server did not come up");
        return;
    }
    for(auto _ : state) {
        if(!send_all(fd, kPerIteration)) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));
}

void BM_HostLoopbackTcp(benchmark::State& state) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener, 1);
    socklen_t size = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    std::thread sink([listener] {
        const int peer = accept(listener, nullptr, nullptr);
        std::vector<char> buffer(kChunk);
        while(recv(peer, buffer.data(), buffer.size(), 0) > 0) {
        }
        close(peer);
    });
    const int fd = connect_to(ntohs(address.sin_port));
    for(auto _ : state) send_all(fd, kPerIteration);
    close(fd);
    sink.join();
    close(listener);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));
}

BENCHMARK(BM_UsbLinkTcpIntoFirmware)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_HostLoopbackTcp)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// Prints the USB link's throughput as a share of host loopback TCP.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for(const Run& run : runs) {
            const double rate = run.counters.count("bytes_per_second") ? double(run.counters.at("bytes_per_second")) : 0;
            if(run.benchmark_name().find("UsbLink") != std::string::npos) usb_ = rate;
            if(run.benchmark_name().find("Loopback") != std::string::npos) host_ = rate;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if(usb_ > 0 && host_ > 0) {
            printf("USB link TCP into the firmware: %.2f MB/s, host loopback TCP: %.1f MB/s, ratio 1:%.0f\n",
                   usb_ / 1e6, host_ / 1e6, host_ / usb_);
        }
    }

private:
    double usb_ = 0;
    double host_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
