// Boot of the simulator to "Startup complete" on a fresh board, in virtual time: wall time per
// boot, and the heap's high-water mark after boot beside the heap's size.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Each iteration spawns the simulator as a child process, connects to its Unix control socket,
// asks it to run until the startup text appears, reads one status line and terminates it. Commands
// and answers are single lines of text over that socket. The board folder's path ties the steps
// together, because the socket is looked for inside it. The temporary folder is shared by the
// iterations and removed after the loop, and the counters show the last iteration's figures.
extern char** environ;

namespace {

struct Sim {
    pid_t pid = -1;
    int sock = -1;
    // Holds bytes received beyond the last answer's newline, for the next command to use.
    std::string buffer;

    // True means only that the child was spawned. Its socket may not exist yet, so connect_control
    // has to follow and do the waiting.
    bool start(const std::string& board) {
        const char* argv[] = {ZELKORA_SIM, "--headless",   "--virtual-time", "--rng-seed",   "1", "--fresh",
                              "--board",   board.c_str(), "--control",      "control.sock", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Applies in the child alone: its output stays out of the benchmark's report, while its
        // stderr is still inherited.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        int rc = posix_spawn(&pid, ZELKORA_SIM, &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }

    bool connect_control(const std::string& path) {
        // Polls until the simulator listens: 1000 tries with 10 ms between them, about 10 s of
        // sleep at most. Each try takes a new socket, since POSIX leaves a socket's state
        // unspecified after a failed connect.
        for (int attempt = 0; attempt < 1000; attempt++) {
            sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
            close(sock);
            usleep(10 * 1000);
        }
        return false;
    }

    // One answer line; empty when the connection went (the board reset): reconnect and retry.
    std::string command(const std::string& line, const std::string& path) {
        for (int attempt = 0; attempt < 5; attempt++) {
            std::string out = line + "\n";
            // MSG_NOSIGNAL turns a write to a closed connection into an error return, where
            // SIGPIPE would end the whole benchmark.
            if (send(sock, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size())) {
                // A stream may deliver a line in pieces, so chunks are gathered until a newline
                // shows up. Both a closed connection and an error leave the loop without one and
                // lead to the retry.
                while (buffer.find('\n') == std::string::npos) {
                    char chunk[512];
                    ssize_t n = recv(sock, chunk, sizeof chunk, 0);
                    if (n <= 0) break;
                    buffer.append(chunk, size_t(n));
                }
                size_t nl = buffer.find('\n');
                if (nl != std::string::npos) {
                    std::string answer = buffer.substr(0, nl);
                    buffer.erase(0, nl + 1);
                    return answer;
                }
            }
            // Half an answer from the old connection must not become the start of the next one.
            // The retry sends the whole command again, so it must be one that can run twice.
            close(sock);
            buffer.clear();
            usleep(50 * 1000);
            if (!connect_control(path)) break;
        }
        return "";
    }

    void stop() {
        if (sock >= 0) close(sock);
        kill(pid, SIGTERM);
        int status = 0;
        // Reaps the child, so the old process is gone before the next iteration starts one on the
        // same board path.
        waitpid(pid, &status, 0);
    }
};

std::map<std::string, double> fields(const std::string& status) {
    std::map<std::string, double> out;
    std::istringstream words(status);
    std::string word;
    while (words >> word) {
        // "heap-total=1024" becomes the key heap-total with the value 1024. Words without '=' are
        // skipped, and a value that is no number reads as 0.
        size_t eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = atof(word.c_str() + eq + 1);
    }
    return out;
}

void BootToStartupComplete(benchmark::State& state) {
    char folder[] = "/tmp/zelkora-boot-bench-XXXXXX";
    if (!mkdtemp(folder)) return state.SkipWithError("no temporary folder");
    const std::string board = std::string(folder) + "/board";
    const std::string path = board + "/control.sock";
    std::map<std::string, double> figures;
    for (auto _ : state) {
        Sim sim;
        if (!sim.start(board) || !sim.connect_control(path)) return state.SkipWithError("no simulator");
        // The empty string that command gives after its last retry also differs from "ok" and ends
        // the run here.
        if (sim.command("run-until Startup complete 10000", path) != "ok") {
            sim.stop();
            return state.SkipWithError("no \"Startup complete\"");
        }
        figures = fields(sim.command("status", path));
        sim.stop();
    }
    state.counters["heap_size"] = figures["heap-total"];
    // The watermark counts as the least heap left free, so a total of 1000 and a watermark of 300
    // give a peak use of 700.
    state.counters["heap_high_water"] = figures["heap-total"] - figures["heap-watermark"];
    std::string rm = std::string("rm -rf ") + folder;
    if (system(rm.c_str()) != 0) state.SkipWithError("temporary folder left behind");
}
BENCHMARK(BootToStartupComplete)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
