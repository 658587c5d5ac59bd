// A two-cycle demo session of the timer application (25 minutes of work, 5 of rest) on a board
// whose settings file was placed before boot, in virtual time: the session's simulated time over
// the wall time it took, with the animated screens redrawn as they play.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Boots the simulator twice per iteration: a fresh boot that leaves a card image in the board
// folder, then, once the settings are on that image, a second boot of the same board that plays
// the session. Sim holds the process and talks to it in lines over a Unix socket, stepping its
// clock and tapping keys. DemoSession() reads the simulated time on both sides of run_session()
// and divides the difference by the wall time. The first simulator must be stopped before the card
// is written, and the second started after.
extern char** environ;

namespace {

constexpr const char* settings_path = "/ext/apps_data/vimo/settings.json";
constexpr const char* demo_settings =
    R"({"version":0,"timer":{"mode":"interval","time":25,"work_time":25,"rest_time":5,"cycle_count":2,)"
    R"("enable_autostart":false,"enable_demo_mode":true}})";

struct Sim {
    pid_t pid = -1;
    int sock = -1;
    std::string buffer;

    // Free Wi-Fi forwards: another simulator on this host may hold the default ports.
    bool start(const std::string& board, bool fresh) {
        // With fresh false the flag's place holds the terminating null, and the list ends one
        // entry early.
        const char* argv[] = {ZELKORA_SIM,    "--headless", "--virtual-time", "--rng-seed",     "1",
                              "--board",      board.c_str(), "--control",   "control.sock",   "--usb",
                              "off",          "--wifi-forward", "auto",     fresh ? "--fresh" : nullptr, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawn(&pid, ZELKORA_SIM, &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 && connect_control(board + "/control.sock");
    }

    bool connect_control(const std::string& path) {
        // The simulator needs time to open its socket, so this tries up to 1000 times, 10 ms
        // apart, for about 10 s. Each try takes a new socket, since one whose connect() failed
        // cannot be relied on for another.
        for(int attempt = 0; attempt < 1000; attempt++) {
            sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            if(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
            close(sock);
            usleep(10 * 1000);
        }
        return false;
    }

    // One answer line; empty when the connection went.
    std::string command(const std::string& line) {
        const std::string out = line + "\n";
        if(send(sock, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return "";
        // One recv() may bring part of a line or more than one. If "ok", a newline and "ti" are
        // buffered, "ok" is returned and "ti" stays for the next call.
        while(buffer.find('\n') == std::string::npos) {
            char chunk[512];
            const ssize_t n = recv(sock, chunk, sizeof chunk, 0);
            if(n <= 0) return "";
            buffer.append(chunk, size_t(n));
        }
        const size_t nl = buffer.find('\n');
        std::string answer = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return answer;
    }

    // The first boot of a fresh board resets once: the answer is then lost and asked again.
    bool run_until(const std::string& text, int max_ms, const std::string& path) {
        for(int attempt = 0; attempt < 4; attempt++) {
            const std::string answer = command("run-until " + text + " " + std::to_string(max_ms));
            // An answer other than "ok" is final and returns false; only a lost connection leads
            // to another try.
            if(!answer.empty()) return answer == "ok";
            close(sock);
            // Half a line from the old connection would otherwise be joined to the first answer of
            // the new one.
            buffer.clear();
            usleep(100 * 1000);
            if(!connect_control(path)) return false;
        }
        return false;
    }

    void stop() {
        if(sock >= 0) close(sock);
        kill(pid, SIGTERM);
        int status = 0;
        // Reaps the child, so the process is gone before the caller goes on to change the board's
        // card image.
        waitpid(pid, &status, 0);
    }
};

double simulated_ms(Sim& sim) {
    std::istringstream words(sim.command("status"));
    std::string word;
    while(words >> word) {
        // For the word time-ms=1234 the prefix matches, and the text after its 8 characters gives
        // 1234.
        if(word.rfind("time-ms=", 0) == 0) return atof(word.c_str() + 8);
    }
    return 0;
}

bool place_settings(const std::string& folder, const std::string& board) {
    const std::string host = folder + "/settings.json";
    std::ofstream(host) << demo_settings;
    const std::string card = board + "/card.img";
    // The semicolon lets put run even when mkdir fails, and makes put's status the one that
    // system() returns.
    const std::string cmd = std::string(ZELKORA_CARDTOOL) + " mkdir " + card + " /ext/apps_data/vimo >/dev/null 2>&1; " +
                            ZELKORA_CARDTOOL + " put " + card + " " + host + " " + settings_path + " >/dev/null";
    return system(cmd.c_str()) == 0;
}

// Start tapped in each waiting scene, at the interval's end plus the scenes before it.
bool run_session(Sim& sim, const std::string& path) {
    if(sim.command("key ok tap") != "ok" || !sim.run_until("Started", 5000, path)) return false;
    // Two work intervals with a rest between them, adding 7000 + 4000 + 7000 = 18000 ms of clock
    // steps. The last entry has next false because no interval is resumed after it.
    const struct {
        const char* state;
        int wait_ms;
        bool next;
    } ends[] = {{"Work", 7000, true}, {"Rest", 4000, true}, {"Work", 7000, false}};
    for(const auto& end : ends) {
        // The state must be reported before the clock is stepped, since wait_ms counts from that
        // point.
        if(!sim.run_until(std::string("Current state: ") + end.state, 60000, path)) return false;
        if(sim.command("clock advance " + std::to_string(end.wait_ms)) != "ok") return false;
        if(end.next && (sim.command("key start tap") != "ok" || !sim.run_until("Resumed", 3000, path))) return false;
    }
    return true;
}

void DemoSession(benchmark::State& state) {
    char folder[] = "/tmp/zelkora-vimo-bench-XXXXXX";
    if(!mkdtemp(folder)) return state.SkipWithError("no temporary folder");
    const std::string board = std::string(folder) + "/board";
    const std::string path = board + "/control.sock";
    double simulated = 0, wall = 0;
    for(auto _ : state) {
        state.PauseTiming();
        Sim first;
        const bool booted = first.start(board, true) && first.run_until("Starting Vimo", 10000, path);
        first.stop();
        Sim sim;
        if(!booted || !place_settings(folder, board) || !sim.start(board, false) ||
           !sim.run_until("Starting Vimo", 10000, path)) {
            sim.stop();
            return state.SkipWithError("no timer application");
        }
        const double from_ms = simulated_ms(sim);
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        const bool ran = run_session(sim, path);
        wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        // Asked before stop(), which closes the socket. Subtracting from_ms takes the boot out of
        // the session's time.
        simulated += simulated_ms(sim) - from_ms;
        sim.stop();
        if(!ran) return state.SkipWithError("the session did not run through");
    }
    state.counters["simulated_over_wall"] = wall > 0 ? simulated / wall : 0;
    const std::string rm = std::string("rm -rf ") + folder;
    if(system(rm.c_str()) != 0) state.SkipWithError("temporary folder left behind");
}
BENCHMARK(DemoSession)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
