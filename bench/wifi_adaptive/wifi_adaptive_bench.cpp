// Datagrams per simulated second that the Wi-Fi adaptive test pushes through the coprocessor
// link, counted in the capture of the model's Wi-Fi side over two simulated seconds, against the
// link's physical limit: 1024-byte frames back to back at its 11 250 000 baud (ten bits a byte).
// The board joins the lab network through the HTTP API and opens the test through the shell,
// both over the USB network with the clock following the host; the count runs on a held clock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_sim.hpp"

namespace {

constexpr uint32_t kCountMs = 2000;
constexpr double kLinkFramesPerSecond = 11250000.0 / 10 / 1024;
constexpr size_t kDatagram = 977;

using benchsim::ControlledSimulator;

// Sends `request` and reads until `marker` arrived or the peer went; the text read.
std::string talk(int fd, const std::string& request, const std::string& marker) {
    if(!request.empty() && send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        return "";
    }
    std::string got;
    char chunk[1024];
    while(got.find(marker) == std::string::npos) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if(n <= 0) break;
        got.append(chunk, size_t(n));
    }
    return got;
}

bool http_post(uint16_t port, const std::string& path, const std::string& body) {
    const int fd = benchsim::connect_to(port, 60);
    if(fd < 0) return false;
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: device\r\nConnection: close\r\n" +
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string reply = talk(fd, request, "\"result\":\"OK\"");
    close(fd);
    return reply.find("\"result\":\"OK\"") != std::string::npos;
}

bool shell_line(uint16_t port, const std::string& line) {
    const int fd = benchsim::connect_to(port, 30);
    if(fd < 0) return false;
    const bool prompt = talk(fd, "", ">: ").find(">: ") != std::string::npos;
    const bool done = prompt && talk(fd, line + "\r", "\r\n").find(line) != std::string::npos;
    close(fd);
    return done;
}

// IPv4 UDP datagrams of the adaptive test's size in an Ethernet pcap.
size_t datagrams_in(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t count = 0;
    for(size_t at = 24; at + 16 <= data.size();) {
        const uint32_t length = uint32_t(data[at + 8]) | uint32_t(data[at + 9]) << 8 | uint32_t(data[at + 10]) << 16 |
                                uint32_t(data[at + 11]) << 24;
        const uint8_t* frame = data.data() + at + 16;
        at += 16 + length;
        if(at > data.size() || length < 42) break;
        const bool udp = frame[12] == 0x08 && frame[13] == 0x00 && frame[23] == 17;
        if(udp && length == 14 + 20 + 8 + kDatagram) count++;
    }
    return count;
}

void BM_WifiAdaptiveDatagrams(benchmark::State& state) {
    const uint16_t http = benchsim::free_port(), shell = benchsim::free_port();
    const std::string forwards = std::to_string(http) + ":80," + std::to_string(shell) + ":23";
    for(auto _ : state) {
        ControlledSimulator sim("wifi_adaptive", {"--usb-forward", forwards});
        if(sim.command("run-until Startup complete 60000") != "ok" || sim.command("clock run") != "ok") {
            state.SkipWithError("no \"Startup complete\"");
            return;
        }
        bool joined = false;
        for(int attempt = 0; attempt < 100 && !joined; attempt++) {
            joined = http_post(http, "/api/wifi/enable", "") &&
                     http_post(http, "/api/wifi/connect",
                               "{\"ssid\":\"ZelkoraLab\",\"password\":\"vimo-lab-passphrase\",\"security\":\"WPA2\","
                               "\"ip_config\":{\"ip_method\":\"dhcp\"}}");
            if(!joined) usleep(200 * 1000);
        }
        if(!joined || !shell_line(shell, "loader open \"WiFi Adaptive Test\"")) {
            state.SkipWithError("the board did not join the lab network or open the test");
            return;
        }
        const std::string capture = "/tmp/bench_wifi_adaptive_" + std::to_string(getpid()) + ".pcap";
        sim.command("clock hold");
        sim.command("usb unplug");
        sim.command("clock advance 500");
        sim.command("wifi capture " + capture);
        const auto start = std::chrono::steady_clock::now();
        sim.command("clock advance " + std::to_string(kCountMs));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sim.command("wifi capture stop");
        const double per_second = double(datagrams_in(capture)) / (kCountMs / 1000.0);
        unlink(capture.c_str());
        state.SetIterationTime(wall);
        state.counters["datagrams_per_sim_s"] = per_second;
        state.counters["of_link_limit"] = per_second / kLinkFramesPerSecond;
        printf("%.0f datagrams per simulated s, %.3f of the link's %.0f frames per s\n", per_second,
               per_second / kLinkFramesPerSecond, kLinkFramesPerSecond);
    }
}

BENCHMARK(BM_WifiAdaptiveDatagrams)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
