// zelkora-sim: the firmware on the simulated k31 board. Sets up the board folder, the time mode,
// the models, the console and the control socket, then runs the firmware's own main.
#include "options.hpp"
#include "gui_probe.hpp"

#include "memmgr.h"
#include "version.h"
#include "sim/cpu_model.hpp"
#include "sim/host/board.hpp"
#include "sim/host/control.hpp"
#include "sim/host/usb_network.hpp"
#include "sim/host/window.hpp"
#include "sim/board/board.hpp"
#include "sim/mcu/mcu.hpp"
#include "sim/mcu/sdmmc.hpp"
#include "sim/mcu/usart.hpp"
#include "sim/radio/link.hpp"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" int __firmware_main(void);

namespace {

constexpr int kExitBadOptions = 2;
constexpr int kExitCrashHalt = 3;
constexpr int kExitSetUp = sim::host::kBoardExitUnusable;
constexpr const char* kBootsEnv = "ZELKORA_SIM_BOOTS";
constexpr const char* kCardEnv = "ZELKORA_SIM_CARD";
constexpr const char* kUsbForwardEnv = "ZELKORA_SIM_USB_FORWARD";
constexpr const char* kWifiForwardEnv = "ZELKORA_SIM_WIFI_FORWARD";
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

// Runs cardtool with `args` (its output goes to standard error: standard output is the
// console). True when it succeeded.
bool run_cardtool(std::vector<std::string> args, std::string* error) {
    args.insert(args.begin(), ZELKORA_CARDTOOL);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, STDERR_FILENO, STDOUT_FILENO);
    // This thread blocks the stop signals (watch_signals); the tool must not inherit that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "cardtool " + args[1] + " failed";
        return false;
    }
    return true;
}

// A new board's card as at the factory: partitioned and formatted by the firmware's own layout
// code, with the build's staged assets when there are any. An existing card is never touched.
bool provision_card(std::string* error) {
    const std::string card = sim::host::board_dir() + "/" + std::string(sim::host::kBoardCard);
    std::error_code ec;
    if (!sim::host::board_is_new() || std::filesystem::exists(card, ec)) return true;
    if (g_options.blank_card) return true;  // the card model makes an empty image
    const std::filesystem::path seed = ZELKORA_CARD_SEED_DIR;
    const bool seeded = std::filesystem::is_directory(seed, ec) && !std::filesystem::is_empty(seed, ec);
    if (run_cardtool({"mkimage", card, std::to_string(sim::mcu::kDefaultCardBytes >> 20)}, error) &&
        (!seeded || run_cardtool({"seed", card, seed.string(), "/"}, error))) {
        return true;
    }
    std::filesystem::remove(card, ec);  // a half-made card would pass for the user's own next time
    return false;
}

// The card slot is on the board: a card taken out stays out across resets of the
// microcontroller, which re-execute the process.
constexpr std::pair<const char*, sim::mcu::CardType> kCardNames[] = {
    {"emmc", sim::mcu::CardType::Emmc}, {"sdhc", sim::mcu::CardType::Sdhc},
    {"sdsc", sim::mcu::CardType::Sdsc}, {"none", sim::mcu::CardType::None}};

void keep_card_type() {
    if (const char* kept = getenv(kCardEnv)) {
        for (const auto& [name, type] : kCardNames) {
            if (std::string_view(kept) == name) sim::mcu::sdmmc_set_card(type);
        }
    }
    sim::host::board_on_flush([] {
        for (const auto& [name, type] : kCardNames) {
            if (type == sim::mcu::sdmmc_card()) setenv(kCardEnv, name, 1);
        }
    });
}

void halt_hook(int status) {
    if (status == kExitCrashHalt && g_options.halt_wait) {
        sim::host::board_flush();
        fprintf(stderr, "zelkora-sim: halted; attach a debugger to process %d\n", int(getpid()));
        for (;;) pause();
    }
    sim::host::board_exit(status);
}

// A loopback port that nothing listens on now (0 when the host gives none).
uint16_t free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
}

// "auto" forwards of the shell and the web server: free ports; a reset (which re-executes the
// process) finds them in the environment and keeps them.
std::string auto_forwards(const char* env) {
    if (const char* kept = getenv(env)) return kept;
    std::string list;
    for (uint16_t device : {80, 23}) {
        list += (list.empty() ? "" : ",") + std::to_string(free_loopback_port()) + ":" + std::to_string(device);
    }
    setenv(env, list.c_str(), 1);
    return list;
}

bool resolve_auto_forwards(std::string* error) {
    if (g_options.wifi_forward_auto) g_options.wifi_forward = auto_forwards(kWifiForwardEnv);
    return !g_options.usb_forward_auto || g_options.usb.mode != sim::host::UsbNetworkOptions::Mode::Slirp ||
           sim::host::usb_network_parse_forwards(auto_forwards(kUsbForwardEnv), &g_options.usb, error);
}

std::string forward_list(const std::vector<std::pair<uint16_t, uint16_t>>& forwards) {
    std::string text;
    for (const auto& [host, device] : forwards) {
        text += ", 127.0.0.1:" + std::to_string(host) + " -> device port " + std::to_string(device);
    }
    return text;
}

// One line for each way in from outside, on the first start (a reset keeps them all), as an
// emulator prints its monitor's address. A --console pty prints its own path as it opens.
void print_interfaces() {
    if (sim::host::boot_is_reexec()) return;
    using Mode = sim::host::UsbNetworkOptions::Mode;
    const sim::host::UsbNetworkOptions& usb = g_options.usb;
    if (usb.mode == Mode::Slirp) {
        fprintf(stderr, "usb: PC on the cable (slirp, 5 V 500 mA)%s\n", forward_list(usb.forwards).c_str());
    } else if (usb.mode == Mode::Tap) {
        fprintf(stderr, "usb: PC on the cable (5 V 500 mA), its network on TAP device %s\n", usb.tap_name.c_str());
    } else {
        fputs("usb: unplugged (--usb off)\n", stderr);
    }
    sim::host::UsbNetworkOptions wifi;
    std::string error;
    if (sim::host::usb_network_parse_forwards(g_options.wifi_forward, &wifi, &error)) {
        fprintf(stderr, "wifi: the coprocessor's access point%s\n", forward_list(wifi.forwards).c_str());
    }
    if (!g_options.control.empty()) {
        const bool relative = g_options.control[0] != '/';
        fprintf(stderr, "control: %s%s\n", relative ? (g_options.board + "/").c_str() : "", g_options.control.c_str());
    }
    if (!g_options.console_pty) fputs("console: standard output\n", stderr);
}

// The cable from the PC powers the board: 5 V at the 500 mA a PC's port allows, without PD.
void usb_cable_power(bool plugged) {
    if (plugged) {
        sim::board::pd_source_attach("pc", false);
    } else {
        sim::board::pd_source_detach();
    }
}

// --version: the firmware's version record, as the device reports it.
void print_version() {
    printf("zelkora-sim firmware %s (commit %s%s, branch %s, built %s, target %u, %s)\n", version_get_version(nullptr),
           version_get_githash(nullptr), version_get()->build_is_dirty ? "-dirty" : "",
           version_get_gitbranch(nullptr), version_get_builddate(nullptr), unsigned(version_get_target(nullptr)),
           version_get_firmware_origin(nullptr));
}

// From a host thread: the board powers off, flushed on the core, unless the core is stuck.
void power_off_from_host() {
    sim::post_input([] { sim::host::board_exit(0); });
    sleep(2);
    fputs("zelkora-sim: exiting with status 0: powered off without a flush, the core did not answer\n", stderr);
    _exit(0);
}

// SIGINT and SIGTERM power the board off.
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
        power_off_from_host();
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

// Whether simulated time follows the host's for something besides the request being served
// (which is an outside flow of its own).
bool follows_host_besides_request() {
    return sim_clock_mode() == SIM_CLOCK_REALTIME || sim_clock_flows() > 1;
}

// status: boot state, the heap's figures and whether the clock follows the host.
void status_command(const sim::host::ControlCall& call) {
    if (!call.args().empty()) return sim::host::control_usage_error(call, "status");
    char text[256];
    snprintf(text, sizeof text,
             "ok boots=%u %s startup=%s time-ms=%" PRIu64
             " heap-total=%zu heap-free=%zu heap-watermark=%zu console-bytes=%" PRIu64 " follows-host=%d",
             g_boots, nvm_state().c_str(),
             sim::mcu::console_has_shown("Startup complete") ? "complete" : "pending",
             sim_clock_now_ns() / sim::kNsPerMs, memmgr_get_total_heap(), memmgr_get_free_heap(),
             memmgr_get_minimum_free_heap(), sim::mcu::console_bytes(), int(follows_host_besides_request()));
    call.reply(text);
}

// counters: what the core and the models did since this process image started.
void counters_command(const sim::host::ControlCall& call) {
    if (!call.args().empty()) return sim::host::control_usage_error(call, "counters");
    const sim_cpu_counts_t counts = sim_cpu_counts();
    char text[256];
    snprintf(text, sizeof text,
             "ok time-ns=%" PRIu64 " events=%" PRIu64 " interrupts=%" PRIu64 " switches=%" PRIu64
             " dma-bursts=%" PRIu64 " radio-exchanges=%" PRIu64 " drawing-ns=%" PRIu64,
             sim_clock_now_ns(), counts.events, counts.exceptions, counts.switches, sim::mcu::gpdma_bursts(),
             sim::radio::radio_exchanges(), counts.drawing_ns);
    call.reply(text);
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!sim::host::options_parse(args, &g_options, &error)) {
        fprintf(stderr, "zelkora-sim: %s (--help lists the options)\n", error.c_str());
        return kExitBadOptions;
    }
    if (g_options.help) {
        fputs(sim::host::options_usage(), stdout);
        return 0;
    }
    if (g_options.version) {
        print_version();
        return 0;
    }
    if (!resolve_auto_forwards(&error)) {
        fprintf(stderr, "zelkora-sim: %s\n", error.c_str());
        return kExitSetUp;
    }
    signal(SIGPIPE, SIG_IGN);
    watch_signals();
    sim_clock_set_mode(g_options.virtual_time ? SIM_CLOCK_VIRTUAL : SIM_CLOCK_REALTIME);
    sim::host::boot_init(argc, argv);
    // A board driven through the control socket in virtual time moves only when told to, from
    // its first instruction on and after every reset.
    if (g_options.virtual_time && g_options.control_given) sim_clock_hold();
    g_boots = count_boot();
    if (!sim::host::board_open(g_options.board, g_options.fresh, &error)) {
        fprintf(stderr, "zelkora-sim: %s\n", error.c_str());
        return kExitSetUp;
    }
    if (!provision_card(&error)) {
        fprintf(stderr, "zelkora-sim: %s\n", error.c_str());
        return kExitSetUp;
    }
    sim_cpu_set_halt_hook(halt_hook);
    sim::mcu::rng_set_seed(g_options.rng_seed, g_boots);
    sim::mcu::mcu_init();
    sim::mcu::sdmmc_init();
    keep_card_type();
    sim::board::board_init();
    if (!g_options.audio_out.empty() && !sim::board::speaker_out_start(g_options.audio_out, &error)) {
        fprintf(stderr, "zelkora-sim: --audio-out %s\n", error.c_str());
        return kExitSetUp;
    }
    // A model already running for the board keeps the access points it was started with.
    std::vector<std::string> radio_args = {"--forward", g_options.wifi_forward};
    if (!g_options.radio_config.empty()) {
        char* path = realpath(g_options.radio_config.c_str(), nullptr);
        if (path == nullptr) {
            fprintf(stderr, "zelkora-sim: --radio-config %s: %s\n", g_options.radio_config.c_str(), strerror(errno));
            return kExitSetUp;
        }
        radio_args.insert(radio_args.end(), {"--config", path});
        free(path);
    }
    sim::radio::radio_set_model_arguments(std::move(radio_args));
    if (!sim::host::board_ready(&error) || !sim::radio::radio_start(ZELKORA_RADIO, &error)) {
        fprintf(stderr, "zelkora-sim: %s\n", error.c_str());
        return kExitSetUp;
    }
    if (!sim::mcu::console_start(g_options.console_pty, &error)) {
        fprintf(stderr, "zelkora-sim: %s\n", error.c_str());
        return kExitSetUp;
    }
    if (!sim::host::usb_network_start(g_options.usb, g_boots == 1, usb_cable_power, &error)) {
        fprintf(stderr, "zelkora-sim: %s\n", error.c_str());
        return kExitSetUp;
    }
    if (!g_options.control.empty()) {
        sim::host::control_register_builtins();
        sim::host::usb_network_register_commands();
        sim::board::board_register_commands();
        sim::radio::radio_register_commands();
        sim::host::control_register("status", "", status_command);
        sim::host::control_register("counters", "", counters_command);
        sim::host::gui_probe_register_commands();
        if (!sim::host::control_start(g_options.control, &error)) {
            fprintf(stderr, "zelkora-sim: %s\n", error.c_str());
            return kExitSetUp;
        }
    }
    print_interfaces();
    // Closing the window is a power-off, as SIGINT is. Without a display the board runs headless.
    if (g_options.window && !sim::host::window_start(power_off_from_host, &error)) {
        fprintf(stderr, "zelkora-sim: no window: %s\n", error.c_str());
    }
    __firmware_main();
    return kExitCrashHalt;  // the firmware's main does not return
}
