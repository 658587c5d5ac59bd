// HTTP into the firmware over the simulated USB link: keep-alive GET /api/version and uploads
// (a 60000-byte body, answered once read) through the slirp forward of port 80, in real time.
// A minimal host server on loopback answers the same requests in the same run: the ratios
// show what lwIP, the link and the simulated core cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench_sim.hpp"

namespace {

// Times requests sent one after another over a single socket, with the same client code for the
// simulated device and for a thread in this process. on_device() and on_host() set up their
// server, obtain a connected socket and pass it to run_requests(), which sends a prebuilt request
// and waits for the whole reply before sending the next. Each server lives for one call of its
// benchmark function, and its setup stays outside the timed loop. The client socket is closed
// before the server object is destroyed, which the host side relies on to end its thread.
constexpr size_t kUpload = 60000;

using benchsim::connect_to;
using benchsim::free_port;

bool send_all(int fd, const std::string& data) {
    size_t at = 0;
    while(at < data.size()) {
        // send() may take only part of a large body, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of a SIGPIPE that would end the process.
        const ssize_t sent = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if(sent <= 0) return false;
        at += size_t(sent);
    }
    return true;
}

// One reply: its head and the body its Content-Length names.
bool read_reply(int fd, std::string* buffer) {
    char chunk[4096];
    for(;;) {
        const size_t end = buffer->find("\r\n\r\n");
        if(end != std::string::npos) {
            const size_t at = buffer->find("Content-Length: ");
            // A missing header gives npos, which is not below `end`, so the length becomes 0; a
            // match inside the body is ruled out the same way. 16 is the length of
            // "Content-Length: ".
            const size_t length = at < end ? std::stoul(buffer->substr(at + 16)) : 0;
            // For HostServer's reply, `end` is 35 and the length 23, so the reply is complete at
            // 35 + 4 + 23 = 62 bytes.
            if(buffer->size() >= end + 4 + length) {
                buffer->erase(0, end + 4 + length);
                return true;
            }
        }
        const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
        if(got <= 0) return false;
        buffer->append(chunk, size_t(got));
    }
}

const std::string& version_request() {
    static const std::string text = "GET /api/version HTTP/1.1\r\nHost: device\r\n\r\n";
    return text;
}

const std::string& upload_request() {
    // Built once, so the timed loop doesn't pay for assembling it: a 67-byte head and the body,
    // 60067 bytes in all.
    static const std::string text = "POST /api/nothing HTTP/1.1\r\nHost: device\r\nContent-Length: " +
                                    std::to_string(kUpload) + "\r\n\r\n" + std::string(kUpload, 'u');
    return text;
}

struct Device {
    // Must stay declared before `sim`, whose initializer reads it.
    uint16_t port = free_port();
    benchsim::Simulator sim{"bench_web", std::to_string(port) + ":80," + std::to_string(free_port()) + ":23"};
    // A keep-alive connection once the API answers.
    int connect_ready() {
        for(int attempt = 0; attempt < 300; attempt++) {
            const int fd = connect_to(port, 5);
            std::string buffer;
            if(fd >= 0 && send_all(fd, version_request()) && read_reply(fd, &buffer)) return fd;
            if(fd >= 0) close(fd);
            usleep(100 * 1000);
        }
        return -1;
    }
};

// The host's own limit: a keep-alive server that reads each request whole and answers it.
struct HostServer {
    uint16_t port = 0;
    // Fills in `port`, so it must come after it: members initialize in declaration order, and the
    // 0 would otherwise overwrite the result.
    int listener = benchsim::listen_on_loopback(&port);
    std::thread thread;
    HostServer() {
        thread = std::thread([this] { serve(accept(listener, nullptr, nullptr)); });
    }
    ~HostServer() {
        // Waits until serve() returns, which happens once the client's connection ends, so the
        // client must close its socket first.
        thread.join();
        close(listener);
    }
    static void serve(int peer) {
        static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 23\r\n\r\n{\"api_semver\":\"0.0.0\"}\n";
        std::string buffer;
        char chunk[16384];
        for(;;) {
            const size_t end = buffer.find("\r\n\r\n");
            if(end != std::string::npos) {
                const size_t at = buffer.find("Content-Length: ");
                const size_t length = at < end ? std::stoul(buffer.substr(at + 16)) : 0;
                if(buffer.size() >= end + 4 + length) {
                    buffer.erase(0, end + 4 + length);
                    if(!send_all(peer, reply)) break;
                    // Looks at the buffer again before recv(), as a further request may already be
                    // there.
                    continue;
                }
            }
            const ssize_t got = recv(peer, chunk, sizeof(chunk), 0);
            if(got <= 0) break;
            buffer.append(chunk, size_t(got));
        }
        close(peer);
    }
};

// Requests on one keep-alive connection; bytes counted are the request bytes sent.
void run_requests(benchmark::State& state, int fd, const std::string& request) {
    std::string buffer;
    for(auto _ : state) {
        if(!send_all(fd, request) || !read_reply(fd, &buffer)) {
            // The benchmark library requires leaving the loop after this call.
            state.SkipWithError("connection lost");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size()));
}

void on_device(benchmark::State& state, const std::string& request) {
    Device device;
    const int fd = device.connect_ready();
    if(fd < 0) return state.SkipWithError("the device's web server did not come up");
    run_requests(state, fd, request);
    close(fd);
}

void on_host(benchmark::State& state, const std::string& request) {
    HostServer server;
    const int fd = connect_to(server.port, 5);
    run_requests(state, fd, request);
    close(fd);
}

void BM_UsbLinkKeepAliveRequests(benchmark::State& state) { on_device(state, version_request()); }
void BM_HostLoopbackKeepAliveRequests(benchmark::State& state) { on_host(state, version_request()); }
void BM_UsbLinkUpload(benchmark::State& state) { on_device(state, upload_request()); }
void BM_HostLoopbackUpload(benchmark::State& state) { on_host(state, upload_request()); }

// Real time is used because the work happens in the server while this thread mostly waits, which
// its CPU time would not show.
BENCHMARK(BM_UsbLinkKeepAliveRequests)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_HostLoopbackKeepAliveRequests)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_UsbLinkUpload)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_HostLoopbackUpload)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchsim::run_with_ratios(
        argc, argv,
        {{"keep-alive requests", "BM_UsbLinkKeepAliveRequests", "BM_HostLoopbackKeepAliveRequests",
          "items_per_second", 1, "/s"},
         {"upload", "BM_UsbLinkUpload", "BM_HostLoopbackUpload", "bytes_per_second", 1e6, " MB/s"}});
}
