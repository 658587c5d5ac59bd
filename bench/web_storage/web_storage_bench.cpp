// A 5 MiB file through the storage routes over the simulated USB link: POST /api/storage/write
// (streamed to the card) and GET /api/storage/read, each on a connection of its own, in real
// time. Raw writes of the same bytes to a host file in the same run are the medium's own
// limit; the ratios show what HTTP, lwIP, the link, the storage service and FAT cost.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <cstdio>
#include <string>

#include "bench_sim.hpp"

namespace {

constexpr size_t kFile = 5 * 1024 * 1024;
constexpr char kPath[] = "/ext/bench.bin";

using benchsim::connect_to;
using benchsim::free_port;

bool send_all(int fd, const char* data, size_t size) {
    while(size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if(sent <= 0) return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

// The whole reply until the server closes; the body's size.
size_t read_until_closed(int fd) {
    std::string head;
    char chunk[65536];
    size_t total = 0;
    for(;;) {
        const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
        if(got <= 0) break;
        if(head.size() < 4096) head.append(chunk, size_t(got));
        total += size_t(got);
    }
    const size_t end = head.find("\r\n\r\n");
    return end == std::string::npos || head.compare(9, 3, "200") != 0 ? 0 : total - end - 4;
}

const std::string& file_bytes() {
    static const std::string bytes = [] {
        std::string b(kFile, '\0');
        for(size_t i = 0; i < kFile; i++) b[i] = char(i * 131 + 7);
        return b;
    }();
    return bytes;
}

struct Device {
    uint16_t port = free_port();
    benchsim::Simulator sim{"bench_web_storage", std::to_string(port) + ":80," + std::to_string(free_port()) + ":23"};

    bool upload() {
        const int fd = connect_to(port, 30);
        if(fd < 0) return false;
        const std::string head = std::string("POST /api/storage/write?path=") + kPath +
                                 " HTTP/1.1\r\nHost: device\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(kFile) + "\r\n\r\n";
        const bool sent = send_all(fd, head.data(), head.size()) &&
                          send_all(fd, file_bytes().data(), file_bytes().size());
        const bool answered = sent && read_until_closed(fd) > 0;
        close(fd);
        return answered;
    }
    bool download() {
        const int fd = connect_to(port, 30);
        if(fd < 0) return false;
        const std::string request = std::string("GET /api/storage/read?path=") + kPath +
                                    " HTTP/1.1\r\nHost: device\r\nConnection: close\r\n\r\n";
        const bool got = send_all(fd, request.data(), request.size()) && read_until_closed(fd) == kFile;
        close(fd);
        return got;
    }
    bool ready() {
        for(int attempt = 0; attempt < 300; attempt++) {
            if(upload()) return true;
            usleep(100 * 1000);
        }
        return false;
    }
};

void run_on_device(benchmark::State& state, bool (Device::*transfer)()) {
    Device device;
    if(!device.ready()) return state.SkipWithError("the device's web server did not come up");
    for(auto _ : state) {
        if(!(device.*transfer)()) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFile));
}

void BM_UsbLinkStorageUpload(benchmark::State& state) { run_on_device(state, &Device::upload); }
void BM_UsbLinkStorageDownload(benchmark::State& state) { run_on_device(state, &Device::download); }

// The same bytes written to a host file and flushed, in 512-byte sectors' worth of 64 KiB.
void BM_HostRawFileWrites(benchmark::State& state) {
    const std::string path = "/tmp/bench_web_storage_raw_" + std::to_string(getpid());
    const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    for(auto _ : state) {
        for(size_t at = 0; at < kFile; at += 65536) {
            if(pwrite(fd, file_bytes().data() + at, 65536, off_t(at)) != 65536) state.SkipWithError("write failed");
        }
        fdatasync(fd);
    }
    close(fd);
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFile));
}

BENCHMARK(BM_UsbLinkStorageUpload)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_UsbLinkStorageDownload)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_HostRawFileWrites)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchsim::run_with_ratios(
        argc, argv,
        {{"storage upload", "BM_UsbLinkStorageUpload", "BM_HostRawFileWrites", "bytes_per_second", 1e6, " MB/s"},
         {"storage download", "BM_UsbLinkStorageDownload", "BM_HostRawFileWrites", "bytes_per_second", 1e6,
          " MB/s"}});
}
