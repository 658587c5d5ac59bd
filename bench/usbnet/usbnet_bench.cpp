// TCP into the firmware over the simulated USB link: a client on the host sends to the device's
// iperf server (port 5001) through the slirp forward, in real time. Host loopback TCP to a
// local sink in the same run is the host's own limit; the ratio is reported.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_sim.hpp"

namespace {

constexpr size_t kChunk = 16 * 1024;
constexpr size_t kPerIteration = 1 << 20;

using benchsim::connect_to;
using benchsim::free_port;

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

// Sends without blocking until the socket takes no more: the path's buffers (this socket's,
// slirp's) are full, so later sends go at the rate the device drains them.
void fill_buffers(int fd) {
    static const std::vector<char> chunk(kChunk, 0);
    while(send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
}

// True once the device's web API answers on `port`, its network being up.
bool api_answers(uint16_t port) {
    static const char request[] = "GET /api/version HTTP/1.1\r\nHost: device\r\nConnection: close\r\n\r\n";
    const int fd = connect_to(port, 5);
    if(fd < 0) return false;
    char reply[16] = {};
    const bool answered = send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) == ssize_t(sizeof(request) - 1) &&
                          recv(fd, reply, sizeof(reply) - 1, MSG_WAITALL) > 0 && strncmp(reply, "HTTP/1.1 ", 9) == 0;
    close(fd);
    return answered;
}

struct Device {
    uint16_t web_port = free_port();
    uint16_t port = free_port();
    benchsim::Simulator sim{"bench_usbnet", std::to_string(web_port) + ":80," + std::to_string(free_port()) +
                                                ":23," + std::to_string(port) + ":5001"};
    // slirp takes a forwarded connection before the device does: one made while the device
    // boots looks open, but its SYN waits out slirp's retransmission back-off. So the network
    // must answer first; then the iperf server is up once it takes a connection and keeps it.
    int connect_ready() {
        int attempt = 0;
        while(attempt < 300 && !api_answers(web_port)) {
            attempt++;
            usleep(100 * 1000);
        }
        for(; attempt < 300; attempt++) {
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
    fill_buffers(fd);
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
    uint16_t port = 0;
    const int listener = benchsim::listen_on_loopback(&port);
    std::thread sink([listener] {
        const int peer = accept(listener, nullptr, nullptr);
        std::vector<char> buffer(kChunk);
        while(recv(peer, buffer.data(), buffer.size(), 0) > 0) {
        }
        close(peer);
    });
    const int fd = connect_to(port);
    for(auto _ : state) send_all(fd, kPerIteration);
    close(fd);
    sink.join();
    close(listener);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));
}

BENCHMARK(BM_UsbLinkTcpIntoFirmware)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_HostLoopbackTcp)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchsim::run_with_ratios(argc, argv,
                                     {{"TCP into the firmware", "BM_UsbLinkTcpIntoFirmware", "BM_HostLoopbackTcp",
                                       "bytes_per_second", 1e6, " MB/s"}});
}
