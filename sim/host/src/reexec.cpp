// Reset and power loss re-execute the process: the board's clock and the listed descriptors are
// handed on through the environment, every other descriptor closes at the exec.
#include "internal.hpp"
#include "sim/cpu.h"
#include "sim/host/board.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

namespace sim::host {
namespace {

// Carries a board across a restart of its own process. On a reset or power cut, reexec flushes the
// board, puts the clock and the kept descriptors in the environment and executes the same program
// again; there boot_init takes the clock back and inherited_fd the descriptors. boot_init has to
// run before a reset can, since it records the arguments and the path to execute. board_exit is
// the other way out and ends the process with a reason on standard error.
constexpr const char* kClockEnv = "ZELKORA_SIM_CLOCK_NS";
constexpr const char* kReexecEnv = "ZELKORA_SIM_REEXEC";
constexpr std::string_view kFdEnvPrefix = "ZELKORA_SIM_FD_";

// mtx guards args and kept. std::less<> lets keep_fd look up a string_view without building a
// string.
struct Exec {
    std::mutex mtx;
    std::vector<std::string> args;
    std::map<std::string, int, std::less<>> kept;
    std::string own_path;  // the simulator's file: its name stays the process's name after an exec
    bool reexec = false;
};

// Never freed, so no destructor takes it away from threads still running at exit.
Exec& exec_state() {
    static Exec* e = new Exec;
    return *e;
}

std::string fd_env(std::string_view name) { return std::string(kFdEnvPrefix) + std::string(name); }

std::vector<std::function<void()>>& exit_hooks() {
    static auto* hooks = new std::vector<std::function<void()>>;
    return *hooks;
}

const char* exit_reason(int status) {
    switch (status) {
    case 0: return "the board powered off";
    case kBoardExitUnusable: return "a board file failed (see above)";
    case 3: return "the firmware crashed and the board halted (--halt-wait keeps it halted for a debugger)";
    case 4: return "the firmware jumped into the system bootloader in ROM, which does not run here";
    case 5: return "the firmware jumped into the loaded stage, handed over in stage.bin";
    case 6: return "ship mode: the charger turned the battery off";
    default: return "the board stopped";
    }
}

// _exit runs no static destructors or atexit handlers, so the other threads do not see globals
// destroyed under them.
[[noreturn]] void exit_saying_why(int status) {
    fprintf(stderr, "zelkora-sim: exiting with status %d: %s\n", status, exit_reason(status));
    _exit(status);
}

[[noreturn]] void reexec() {
    Exec& e = exec_state();
    board_flush();
    // A board whose files could not be kept does not start again as if they had been.
    if (board_failed()) exit_saying_why(kBoardExitUnusable);
    char clock[32];
    snprintf(clock, sizeof clock, "%" PRIu64, sim_clock_now_ns());
    setenv(kClockEnv, clock, 1);
    setenv(kReexecEnv, "1", 1);
    std::vector<std::string> args;
    std::vector<int> keep;
    {
        std::lock_guard lk(e.mtx);
        args = reexec_arguments(e.args);
        for (auto& [name, fd] : e.kept) {
            setenv(fd_env(name).c_str(), std::to_string(fd).c_str(), 1);
            keep.push_back(fd);
        }
    }
    // Marks the descriptors instead of closing them, as they may be in use until the exec. The
    // loop below must come after it, clearing the mark again on the kept ones; 0 to 2 are left
    // alone.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    for (int fd : keep) fcntl(fd, F_SETFD, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The exec discards stdio's buffers, so unwritten text would be lost.
    fflush(nullptr);
    execv(e.own_path.c_str(), argv.data());
    perror("board: re-exec failed");
    _exit(3);
}

}  // namespace

void boot_init(int argc, char** argv) {
    Exec& e = exec_state();
    {
        std::lock_guard lk(e.mtx);
        e.args.assign(argv, argv + argc);
        char* own = realpath("/proc/self/exe", nullptr);
        e.own_path = own ? own : "/proc/self/exe";
        free(own);
    }
    e.reexec = getenv(kReexecEnv) != nullptr;
    // Cleared once read, so that child processes given this environment do not see it.
    unsetenv(kReexecEnv);
    if (const char* clock = getenv(kClockEnv)) {
        sim_clock_set_now_ns(strtoull(clock, nullptr, 10));
        unsetenv(kClockEnv);
    }
}

bool boot_is_reexec() { return exec_state().reexec; }

std::vector<std::string> reexec_arguments(std::span<const std::string> args) {
    std::vector<std::string> out;
    for (const auto& a : args) {
        // Left in, --fresh would ask for a new board at each reset. --blank-card has to go with
        // it, because options_parse refuses it alone.
        if (a == "--fresh" || a == "--blank-card") continue;
        out.push_back(a);
    }
    return out;
}

// Registers fd under name for the next exec, replacing an earlier one; a negative fd withdraws the
// name.
void keep_fd(std::string_view name, int fd) {
    Exec& e = exec_state();
    std::lock_guard lk(e.mtx);
    if (fd >= 0) {
        e.kept[std::string(name)] = fd;
    } else if (auto it = e.kept.find(name); it != e.kept.end()) {
        e.kept.erase(it);
    }
}

int inherited_fd(std::string_view name) {
    const char* v = getenv(fd_env(name).c_str());
    if (!v) return -1;
    int fd = atoi(v);
    // Rejects the standard streams, text that is no number (atoi gives 0) and a descriptor that is
    // not open.
    if (fd < 3 || fcntl(fd, F_GETFD) < 0) return -1;
    // Closes at an exec again by default. The list of kept descriptors starts empty in the new
    // process, so the caller must call keep_fd again for the next reset.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

namespace {
thread_local bool tls_host_thread = false;
}

void mark_host_thread() { tls_host_thread = true; }
bool is_host_thread() { return tls_host_thread; }

void board_reset() { reexec(); }

void board_power_cut() {
    // Runs before reexec, whose flush then comes after the power-loss hooks.
    board_lose_power();
    reexec();
}

void board_on_exit(std::function<void()> hook) { exit_hooks().push_back(std::move(hook)); }

void board_exit(int status) {
    board_flush();
    for (auto& hook : exit_hooks()) hook();
    // A clean power-off turns into kBoardExitUnusable when board files failed; another status,
    // such as 3 for a crash, is kept.
    exit_saying_why(status == 0 && board_failed() ? kBoardExitUnusable : status);
}

}  // namespace sim::host
