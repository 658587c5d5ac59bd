// A 40 MiB update bundle (a 2 MiB signed stage and resources) uploaded to POST /api/update in
// real time, timed from the first byte sent to the simulator's exit at the jump into the stage,
// beside putting the same bundle onto a card image with cardtool (FatFs on the image's file).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_sim.hpp"

namespace {

// Builds one bundle on disk and in memory, then times two ways of delivering it: over HTTP into a
// simulator process started for each iteration, and through a cardtool process writing to a card
// image. Both benchmarks call bundle() before any timing, and its first call creates the tar that
// the card benchmark later reads from work_dir(). Iterations report their own seconds, which keeps
// boot and setup out of the figures.
constexpr size_t kBodyMax = 41943040;
constexpr size_t kStage = 0x200000;

using benchsim::connect_to;
using benchsim::free_port;

int sh(const std::string& command) {
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string work_dir() {
    static const std::string dir = [] {
        char folder[] = "/tmp/zelkora-bench-update-XXXXXX";
        return std::string(mkdtemp(folder) ? folder : "/tmp");
    }();
    return dir;
}

// The bundle: update-bundle's tar of the stage, with a resource file appended to fill it.
const std::string& bundle() {
    static const std::string bytes = [] {
        const std::string dir = work_dir();
        std::string stage(kStage, '\0');
        // Bytes 0 to 7 are left for the two words copied in below. The rest is a pattern that
        // repeats every 256 bytes: i = 8 gives 1055, kept as 0x1f.
        for(size_t i = 8; i < kStage; i++) stage[i] = char(i * 131 + 7);
        const uint32_t words[2] = {0x20040000u, 0x20000101u};
        memcpy(stage.data(), words, sizeof(words));
        // The unnamed stream closes at the end of its statement, so the file is complete before
        // the commands below read it.
        std::ofstream(dir + "/stage.bin", std::ios::binary) << stage;
        // 41943040 - 2097152 - 65536 leaves 39780352 bytes; the 65536 held back make room for
        // tar's headers and padding.
        std::ofstream(dir + "/resources.bin", std::ios::binary) << std::string(kBodyMax - kStage - 65536, '\x5a');
        if(sh(std::string(UPDATE_BUNDLE) + " make --key " + UPDATE_KEY + " --stage " + dir + "/stage.bin --out " +
              dir + "/bundle.tar") != 0 ||
           sh("tar -rf " + dir + "/bundle.tar -C " + dir + " resources.bin") != 0) {
            return std::string();
        }
        std::ifstream in(dir + "/bundle.tar", std::ios::binary);
        std::string tar((std::istreambuf_iterator<char>(in)), {});
        // An oversized tar counts as a failure like a failed command: the empty string makes both
        // benchmarks skip.
        return tar.size() <= kBodyMax ? tar : std::string();
    }();
    return bytes;
}

bool send_all(int fd, const char* data, size_t size) {
    while(size > 0) {
        // send() may take only part of the data, so the loop moves on by what was accepted.
        // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end
        // the benchmark.
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if(sent <= 0) return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

// One fresh board in real time: up, then the upload; the seconds until the jump ended it.
double upload_to_reset() {
    const std::string board = work_dir() + "/board";
    sh("rm -rf " + board);
    const uint16_t port = free_port();
    const std::string forwards = std::to_string(port) + ":80," + std::to_string(free_port()) + ":23";
    const char* argv[] = {ZELKORA_SIM, "--headless", "--fresh", "--board", board.c_str(), "--usb-forward",
                          forwards.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, ZELKORA_SIM, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int fd = -1;
    for(int attempt = 0; attempt < 600 && fd < 0; attempt++) {
        // The web server is up once a request of no route gets an answer.
        fd = connect_to(port, 30);
        const char probe[] = "GET /api/version HTTP/1.1\r\nHost: device\r\nConnection: close\r\n\r\n";
        char reply[16] = {};
        // An open connection is not enough: the probe must also bring back at least one byte.
        // Otherwise the socket is dropped and the next attempt opens a new one after 100 ms.
        if(fd >= 0 && (!send_all(fd, probe, sizeof(probe) - 1) || recv(fd, reply, sizeof(reply), 0) <= 0)) {
            close(fd);
            fd = -1;
        }
        if(fd < 0) usleep(100 * 1000);
    }
    double seconds = -1;
    if(fd >= 0) {
        // The probe asked for Connection: close, so the upload gets a connection of its own,
        // opened before the clock starts.
        close(fd);
        fd = connect_to(port, 120);
        const auto start = std::chrono::steady_clock::now();
        const std::string head = "POST /api/update?name=bench HTTP/1.1\r\nHost: device\r\nContent-Length: " +
                                 std::to_string(bundle().size()) + "\r\n\r\n";
        char reply[4096];
        if(fd >= 0 && send_all(fd, head.data(), head.size()) && send_all(fd, bundle().data(), bundle().size())) {
            while(recv(fd, reply, sizeof(reply), 0) > 0) {
            }
        }
        if(fd >= 0) close(fd);
        int status = 0;
        // Success is judged by the exit code, not by the HTTP reply: 5 counts, while another code
        // or a signal leaves seconds at -1.
        if(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 5) {
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        // The child has been waited for, so the block below must not signal this pid; it is for a
        // simulator that never answered the probe.
        pid = -1;
    }
    if(pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return seconds;
}

void BM_UploadToReset(benchmark::State& state) {
    if(bundle().empty()) return state.SkipWithError("no bundle");
    for(auto _ : state) {
        const double seconds = upload_to_reset();
        if(seconds < 0) return state.SkipWithError("the upload did not end in the stage");
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bundle().size()));
}

void BM_CardtoolPut(benchmark::State& state) {
    if(bundle().empty()) return state.SkipWithError("no bundle");
    const std::string image = work_dir() + "/card.img";
    if(sh(std::string(CARDTOOL) + " mkimage " + image + " 1024 >/dev/null") != 0) {
        return state.SkipWithError("no card image");
    }
    // Runs through a shell, so the timed part includes starting the cardtool process.
    const std::string put = std::string(CARDTOOL) + " put " + image + " " + work_dir() + "/bundle.tar /ext/bundle.tar";
    for(auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if(sh(put + " >/dev/null") != 0) return state.SkipWithError("cardtool put failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bundle().size()));
}

BENCHMARK(BM_UploadToReset)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_CardtoolPut)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    const int result = benchsim::run_with_ratios(argc, argv,
        {{"upload to reset", "BM_UploadToReset", "BM_CardtoolPut", "bytes_per_second", 1e6, " MB/s"}});
    sh("rm -rf " + work_dir());
    return result;
}
