// The screen stream from outside and its encoding inside. Stream: N WebSocket clients on the
// back display through the slirp forward of port 80, in real time; each iteration is one frame
// received by every client, so items per second is the rate each client gets (the stream means
// to give 10). Encoding: one front frame (copied, blocks of 3 bytes) and one back frame (packed
// to 4 bits, blocks of 2) run-length encoded into the stream's 7000 bytes, beside a memcpy of
// the frame buffer's bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <toolbox/rle.h>

#include "back_display.h"
#include "bench_sim.hpp"

namespace {

constexpr size_t kFrontSize = 72 * 16 * 3;
constexpr size_t kBackSource = 160 * 80;
constexpr size_t kBackSize = kBackSource / 2;
constexpr size_t kCompressed = 7000;
constexpr int kTargetFps = 10;

std::map<int, double> fps_by_clients;

bool send_all(int fd, const void* data, size_t size) {
    auto* bytes = static_cast<const uint8_t*>(data);
    while(size > 0) {
        const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if(sent <= 0) return false;
        bytes += sent;
        size -= size_t(sent);
    }
    return true;
}

bool recv_all(int fd, void* data, size_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
    while(size > 0) {
        const ssize_t got = recv(fd, bytes, size, 0);
        if(got <= 0) return false;
        bytes += got;
        size -= size_t(got);
    }
    return true;
}

// A client's text message, masked as clients must.
bool send_text(int fd, const std::string& text) {
    std::string frame = {char(0x81), char(0x80 | text.size()), 0, 0, 0, 0};
    frame += text;  // a zero mask leaves the payload as it is
    return send_all(fd, frame.data(), frame.size());
}

// The opcode of the next message (its payload read and dropped); -1 when the connection ends.
int next_message(int fd) {
    uint8_t head[2];
    if(!recv_all(fd, head, 2)) return -1;
    uint64_t length = head[1] & 0x7f;
    if(length >= 126) {
        uint8_t extended[8];
        const size_t bytes = length == 126 ? 2 : 8;
        if(!recv_all(fd, extended, bytes)) return -1;
        length = 0;
        for(size_t i = 0; i < bytes; i++) length = length << 8 | extended[i];
    }
    std::vector<uint8_t> payload(length);
    if(length > 0 && !recv_all(fd, payload.data(), length)) return -1;
    return head[0] & 0x0f;
}

// A stream client on the back display once the device answers; -1 when it does not.
int stream_client(uint16_t port) {
    static const std::string upgrade =
        "GET /api/screen/ws HTTP/1.1\r\nHost: device\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    for(int attempt = 0; attempt < 300; attempt++) {
        const int fd = benchsim::connect_to(port, 5);
        std::string head;
        char c = 0;
        if(fd >= 0 && send_all(fd, upgrade.data(), upgrade.size())) {
            while(head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
        }
        if(head.rfind("HTTP/1.1 101", 0) == 0 && send_text(fd, "{\"display\":1}")) return fd;
        if(fd >= 0) close(fd);
        usleep(100 * 1000);
    }
    return -1;
}

void BM_StreamFramesPerClient(benchmark::State& state) {
    const int count = int(state.range(0));
    const uint16_t port = benchsim::free_port();
    benchsim::Simulator sim("bench_web_screen", std::to_string(port) + ":80," +
                                                    std::to_string(benchsim::free_port()) + ":23");
    std::vector<int> clients;
    for(int i = 0; i < count; i++) {
        const int fd = stream_client(port);
        if(fd < 0) return state.SkipWithError("the stream did not come up");
        clients.push_back(fd);
    }
    for(auto _ : state) {
        for(int fd : clients) {
            int op = 0;
            while((op = next_message(fd)) != 2) {
                if(op < 0) return state.SkipWithError("connection lost");
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    for(int fd : clients) close(fd);
}

// A picture with runs and detail, as the displays show: dark ground, a bright band, noise.
std::vector<uint8_t> picture(size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    std::mt19937 random(7);
    for(size_t i = size / 4; i < size / 2; i++) bytes[i] = 0xF0;
    for(size_t i = size / 2; i < size * 3 / 4; i++) bytes[i] = uint8_t(random());
    return bytes;
}

void BM_EncodeFrontFrame(benchmark::State& state) {
    const std::vector<uint8_t> frame_buffer = picture(kFrontSize);
    std::vector<uint8_t> raw(kFrontSize), out(kCompressed);
    size_t size = 0;
    for(auto _ : state) {
        memcpy(raw.data(), frame_buffer.data(), kFrontSize);
        rle_compress(raw.data(), kFrontSize, out.data(), kCompressed, 3, &size);
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFrontSize));
}

void BM_EncodeBackFrame(benchmark::State& state) {
    const std::vector<uint8_t> frame_buffer = picture(kBackSource);
    std::vector<uint8_t> raw(kBackSize), out(kCompressed);
    size_t size = 0;
    for(auto _ : state) {
        buffer_l8_to_l4(raw.data(), frame_buffer.data());
        rle_compress(raw.data(), kBackSize, out.data(), kCompressed, 2, &size);
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBackSource));
}

void BM_Memcpy(benchmark::State& state) {
    const std::vector<uint8_t> from = picture(size_t(state.range(0)));
    std::vector<uint8_t> to(from.size());
    for(auto _ : state) {
        memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_StreamFramesPerClient)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_EncodeFrontFrame);
BENCHMARK(BM_EncodeBackFrame);
BENCHMARK(BM_Memcpy)->Arg(kFrontSize)->Arg(kBackSource);

// The console report, then each stream rate against the intended one.
class StreamReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for(const Run& run : runs) {
            const std::string name = run.benchmark_name();
            if(name.rfind("BM_StreamFramesPerClient/", 0) == 0 && run.counters.count("items_per_second")) {
                fps_by_clients[std::stoi(name.substr(25))] = double(run.counters.at("items_per_second"));
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for(const auto& [clients, fps] : fps_by_clients) {
            printf("stream to %d client(s): %.1f frames/s each, %.0f%% of the intended %d\n", clients, fps,
                100.0 * fps / kTargetFps, kTargetFps);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    StreamReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
