// zelkora-sim: the firmware on the simulated k31 board. Sets up the board folder, the time mode,
// the models, the console and the control socket, then runs the firmware's own main.
#include "options.hpp"

#include "memmgr.h"
#include "sim/cpu_model.hpp"
#include "sim/host/board.hpp"
#include "sim/host/control.hpp"
#include "sim/board/board.hpp"
#include "sim/mcu/mcu.hpp"
#include "sim/mcu/sdmmc.hpp"
#include "sim/mcu/usart.hpp"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

extern "C" int __firmware_main(void);

namespace {

constexpr int kExitBadOptions = 2;
constexpr int kExitCrashHalt = 3;
constexpr int kExitSetUp = 1;
constexpr const char* kBootsEnv = "ZELKORA_SIM_BOOTS";
// The backup-SRAM record's header and boot-mode byte.
constexpr uint32_t kNvmMagic = 0xB00B0005u;
constexpr uint32_t kNvmVersion = 1;
constexpr size_t kNvmFlags = 8;
constexpr size_t kNvmBootMode = 12;

sim::host::Options g_options;
unsigned g_boots = 0;

// Boots of the microcontroller since the simulator started: resets re-execute the process
// with the environment.
unsigned count_boot() {
    const char* text = getenv(kBootsEnv);
    unsigned boots = (text ? unsigned(strtoul(text, nullptr, 10)) : 0u) + 1;
    setenv(kBootsEnv, std::to_string(boots).c_str(), 1);
    return boots;
}

void halt_hook(int status) {
    if (status == kExitCrashHalt && g_options.halt_wait) {
        sim::host::board_flush();
        fprintf(stderr, "zelkora-sim: halted; attach a debugger to process %d\n", int(getpid()));
        for (;;) pause();
    }
    sim::host::board_exit(status);
}

// SIGINT and SIGTERM power the board off: flushed on the core, unless the core is stuck.
void watch_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        sim::host::mark_host_thread();
        int sig = 0;
        sigwait(&set, &sig);
        sim::post_input([] { sim::host::board_exit(0); });
        sleep(2);
        _exit(0);
    }).detach();
}

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The backup-SRAM record as the firmware would read it: "none" when its header is not valid.
std::string nvm_state() {
    const uint8_t* r = sim::mcu::bkpsram_bytes();
    if (get32(r) != kNvmMagic || get32(r + 4) != kNvmVersion) return "boot-mode=none nvm-flags=none";
    std::string mode;
    switch (r[kNvmBootMode]) {
    case 0: mode = "Normal"; break;
    case 1: mode = "Update"; break;
    default: mode = std::to_string(r[kNvmBootMode]); break;
    }
    char flags[16];
    snprintf(flags, sizeof flags, "0x%" PRIx32, get32(r + kNvmFlags));
    return "boot-mode=" + mode + " nvm-flags=" + flags;
}

// status: boot state and the heap's figures.
void status_command(const sim::host::ControlCall& call) {
    if (!call.args().empty()) return sim::host::control_usage_error(call, "status");
    char text[256];
    snprintf(text, sizeof text,
             "ok boots=%u %s startup=%s time-ms=%" PRIu64
             " heap-total=%zu heap-free=%zu heap-watermark=%zu",
             g_boots, nvm_state().c_str(),
             sim::mcu::console_has_shown("Startup complete") ? "complete" : "pending",
             sim_clock_now_ns() / sim::kNsPerMs, memmgr_get_total_heap(), memmgr_get_free_heap(),
             memmgr_get_minimum_free_heap());
    call.reply(text);
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!sim::host::options_parse(args, &g_options, &error)) {
        fprintf(stderr, "zelkora-sim: %s\n%s", error.c_str(), sim::host::options_usage());
        return kExitBadOptions;
    }
    if (g_options.help) {
        fputs(sim::host::options_usage(), stdout);
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    watch_signals();
    sim_clock_set_mode(g_options.virtual_time ? SIM_CLOCK_VIRTUAL : SIM_CLOCK_REALTIME);
    sim::host::boot_init(argc, argv);
    // A board driven through the control socket in virtual time moves only when told to, from
    // its first instruction on and after every reset.
    if (g_options.virtual_time && !g_options.control.empty()) sim_clock_hold();
    g_boots = count_boot();
    if (!sim::host::board_open(g_options.board, g_options.fresh, &error)) {
        fprintf(stderr, "zelkora-sim: %s\n", error.c_str());
        return kExitSetUp;
    }
    sim_cpu_set_halt_hook(halt_hook);
    sim::mcu::mcu_init();
    sim::mcu::sdmmc_init();
    sim::board::board_init();
    if (!sim::mcu::console_start(g_options.console_pty, &error)) {
        fprintf(stderr, "zelkora-sim: %s\n", error.c_str());
        return kExitSetUp;
    }
    if (!g_options.control.empty()) {
        sim::host::control_register_builtins();
        sim::board::board_register_commands();
        sim::host::control_register("status", "", status_command);
        if (!sim::host::control_start(g_options.control, &error)) {
            fprintf(stderr, "zelkora-sim: %s\n", error.c_str());
            return kExitSetUp;
        }
    }
    __firmware_main();
    return kExitCrashHalt;  // the firmware's main does not return
}
