// The simulator's end of the coprocessor's socket. What the microcontroller puts on the lines is
// collected with its simulated time and sent at the latest wire::kLatencyNs after the first
// item, together with anything due earlier (a command, the model's own next output); the model
// answers at once, and its outputs are queued as model events at their times. So the clock,
// held while an exchange runs, never passes an answer, and a run stays deterministic.
#include "sim/radio/link.hpp"

#include "sim/board/board.hpp"
#include "sim/cpu_model.hpp"
#include "sim/host/board.hpp"
#include "sim/host/control.hpp"
#include "sim/mcu/pins.hpp"
#include "sim/mcu/usart.hpp"
#include "sim/radio/wire.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern char** environ;

namespace sim::radio {
namespace {

using wire::Kind;

constexpr const char* kKeptFd = "radio";
constexpr const char* kSocketName = "radio.sock";
constexpr size_t kBatchMax = 2048;
constexpr int kConnectTries = 200;
constexpr int kStartWaitMs = 60000;
constexpr size_t kReportMax = 1024;
constexpr int kReportFd = STDERR_FILENO + 1;
constexpr int kPowerOffWaitMs = 2000;
// How often, and how far apart, a new image joins again when the model it joined ends unanswered.
constexpr int kRejoinTries = 10;
constexpr int kRejoinPauseMs = 200;
constexpr uint32_t kUsart1 = 1;
constexpr uint32_t kUsart2 = 2;
constexpr size_t kTraceMax = 256;

std::vector<std::string>& model_arguments() {
    static auto* args = new std::vector<std::string>;
    return *args;
}

RadioTrace& trace() {
    static RadioTrace* t = new RadioTrace;
    return *t;
}

struct Link {
    int fd = -1;
    std::vector<wire::Item> batch;
    sim::EventId flush_event = 0;
    sim::EventId wake_event = 0;
    uint32_t credit = 0;
    bool cts_held = false;
    bool peer_flow = false;  // an outside peer's connection through the model's network is open
    uint64_t exchanges = 0;
    std::deque<std::function<void(const std::string&)>> waiting;

    void add(Kind kind, std::vector<uint8_t> data);
    void exchange();
    void apply(const wire::Message& reply);
    void wake_at(uint64_t at);
    void follow_peers(bool active);
    void update_cts() { sim::mcu::usart_set_cts(kUsart1, !cts_held && credit > 0); }
    void on_usart1(uint8_t byte);
    void lost(const char* why);
};

Link& link() {
    static Link* l = new Link;
    return *l;
}

uint8_t pin_levels() {
    using sim::board::NetRole;
    uint8_t levels = 0;
    if (sim::mcu::pin_level(sim::board::net_pin(NetRole::RadioReset))) levels |= wire::kPinReset;
    if (sim::mcu::pin_level(sim::board::net_pin(NetRole::RadioStrapAmpCtrl))) levels |= wire::kPinStrap;
    if (sim::mcu::pin_level(sim::board::net_pin(NetRole::RadioIrq))) levels |= wire::kPinIrq;
    return levels;
}

void Link::lost(const char* why) {
    if (fd < 0) return;
    fprintf(stderr, "zelkora-sim: coprocessor model lost (%s)\n", why);
    close(fd);
    fd = -1;
    follow_peers(false);
    for (auto& done : waiting) done("error: the coprocessor model is gone");
    waiting.clear();
}

void Link::add(Kind kind, std::vector<uint8_t> data) {
    if (fd < 0) return;
    if (batch.empty()) flush_event = sim::schedule_in(wire::kLatencyNs, [this] {
        flush_event = 0;
        exchange();
    });
    batch.push_back({kind, sim::now_ns(), std::move(data)});
    if (batch.size() >= kBatchMax) exchange();
}

void Link::exchange() {
    if (flush_event) sim::cancel(flush_event);
    flush_event = 0;
    if (fd < 0) return;
    exchanges++;
    wire::Message out{sim::now_ns(), std::move(batch)};
    batch.clear();
    std::vector<uint8_t> bytes = wire::encode(out);
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) return lost("send");
    static std::vector<uint8_t> buffer(wire::kMaxMessage);
    ssize_t n;
    do {
        n = recv(fd, buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    wire::Message reply;
    if (n <= 0 || !wire::decode({buffer.data(), size_t(n)}, &reply)) return lost("no answer");
    apply(reply);
}

void Link::apply(const wire::Message& reply) {
    for (const wire::Item& item : reply.items) {
        const std::vector<uint8_t>& d = item.data;
        switch (item.kind) {
        case Kind::ToUsart1:
            if (d.size() == 1 && trace().answered.size() < kTraceMax) trace().answered.emplace_back(item.at_ns, d[0]);
            if (d.size() > 1 && !trace().first_frame_ns) trace().first_frame_ns = item.at_ns;
            sim::schedule_at(item.at_ns, [d] { sim::mcu::usart_receive(kUsart1, d, wire::kUsart1Baud); });
            break;
        case Kind::ToUsart2:
            if (d.size() > 4) {
                sim::schedule_at(item.at_ns, [d] {
                    sim::mcu::usart_receive(kUsart2, std::span(d).subspan(4), wire::bytes_u32(d));
                });
            }
            break;
        case Kind::Abort1:
            sim::schedule_at(item.at_ns, [] { sim::mcu::usart_receive_abort(kUsart1); });
            break;
        case Kind::CtsGrant:
            sim::schedule_at(item.at_ns, [this, n = wire::bytes_u32(d)] {
                credit += n;
                update_cts();
            });
            break;
        case Kind::CtsHold:
            sim::schedule_at(item.at_ns, [this, held = !d.empty() && d[0]] {
                cts_held = held;
                update_cts();
            });
            break;
        case Kind::Irq:
            sim::schedule_at(item.at_ns, [low = !d.empty() && d[0]] { sim::board::radio_drive_irq(low); });
            break;
        case Kind::Reply:
            if (!waiting.empty()) {
                auto done = std::move(waiting.front());
                waiting.pop_front();
                done(wire::bytes_text(d));
            }
            break;
        case Kind::Next:
            wake_at(item.at_ns);
            break;
        case Kind::Peers:
            follow_peers(!d.empty() && d[0]);
            break;
        default:
            break;
        }
    }
}

void Link::wake_at(uint64_t at) {
    if (wake_event) sim::cancel(wake_event);
    wake_event = 0;
    if (at == wire::kNever) return;
    wake_event = sim::schedule_at(at, [this] {
        wake_event = 0;
        exchange();
    });
}

// At once, before any of the answer's items is due: the device takes a peer's frames with the
// clock already following the host, and the model's own traffic never makes it.
void Link::follow_peers(bool active) {
    if (active == peer_flow) return;
    peer_flow = active;
    if (active) {
        sim_clock_flow_open();
    } else {
        sim_clock_flow_close();
    }
}

void Link::on_usart1(uint8_t byte) {
    if (credit > 0 && --credit == 0) update_cts();
    if (trace().sent.size() < kTraceMax) trace().sent.emplace_back(sim::now_ns(), byte);
    add(Kind::Usart1, {byte});
}

// The model's socket in the board's radio folder, reached through the folder's descriptor:
// the folder's own path may be longer than a socket address allows.
int connect_model() {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s/%s", sim::host::board_dir_fd(),
             std::string(sim::host::kBoardRadio).c_str(), kSocketName);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// What the model reports before it listens: nothing once it is ready (the pipe ends as it
// listens), else why it cannot start (the pipe ends as it exits). Waited for to its end: a
// loaded host may take seconds to bring the model that far.
std::string start_report(int fd) {
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    char chunk[256];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (report.size() < kReportMax) report.append(chunk, std::min(size_t(n), kReportMax - report.size()));
    }
    close(fd);
    return report;
}

bool spawn_model(const std::string& model_path, std::string* error) {
    std::string dir = sim::host::board_dir() + "/" + std::string(sim::host::kBoardRadio);
    std::string parent = std::to_string(getpid());
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = std::string("cannot start the coprocessor model: ") + strerror(errno);
        return false;
    }
    std::vector<std::string> args = {model_path, "--dir", dir, "--parent", parent, "--report",
                                     std::to_string(kReportFd)};
    args.insert(args.end(), model_arguments().begin(), model_arguments().end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard output is the console: the model's diagnostics go to standard error.
    posix_spawn_file_actions_adddup2(&files, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, report[1], kReportFd);
    posix_spawn_file_actions_addclosefrom_np(&files, kReportFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Its own process group: a terminal's Ctrl+C reaches the simulator, which decides.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    close(report[1]);
    if (spawned != 0) {
        close(report[0]);
        *error = "cannot start " + model_path + ": " + strerror(spawned);
        return false;
    }
    *error = start_report(report[0]);
    return error->empty();
}

// A power loss ends the model: it unlinks its socket and exits, and the next process image
// starts a new one.
void power_off_model() {
    Link& l = link();
    if (l.fd < 0) return;
    l.add(Kind::PowerOff, {});
    wire::Message out{sim::now_ns(), std::move(l.batch)};
    l.batch.clear();
    std::vector<uint8_t> bytes = wire::encode(out);
    send(l.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    pollfd p{l.fd, POLLIN, 0};
    char c;
    while (poll(&p, 1, kPowerOffWaitMs) > 0 && recv(l.fd, &c, 1, 0) > 0) {
    }
    close(l.fd);
    l.fd = -1;
    // The number may be reused before the exec; the next image must not take it for the model.
    sim::host::keep_fd(kKeptFd, -1);
    radio_wake_stop();
}

void forward(const sim::host::ControlCall& call, const std::string& name) {
    std::string line = name;
    for (const std::string& a : call.args()) line += " " + a;
    call.defer();
    radio_control(line, [call](const std::string& answer) { call.reply(answer); });
}

// A running model for the board, else a new one.
bool join_model(const std::string& model_path, std::string* error) {
    Link& l = link();
    l.fd = connect_model();
    if (l.fd >= 0) return true;
    if (!spawn_model(model_path, error)) return false;
    for (int i = 0; i < kConnectTries && l.fd < 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        l.fd = connect_model();
    }
    if (l.fd < 0) *error = "the coprocessor model did not start";
    return l.fd >= 0;
}

void hello() {
    Link& l = link();
    l.add(Kind::Hello, {pin_levels()});
    l.exchange();
}

}  // namespace

bool radio_start(const std::string& model_path, std::string* error) {
    Link& l = link();
    l.fd = sim::host::inherited_fd(kKeptFd);
    const bool kept = l.fd >= 0;
    if (!kept && !join_model(model_path, error)) return false;
    sim::mcu::usart_attach(kUsart1, {[](uint16_t data, const sim::mcu::UsartLine&) { link().on_usart1(uint8_t(data)); },
                                     nullptr});
    sim::mcu::usart_attach(kUsart2, {[](uint16_t data, const sim::mcu::UsartLine& line) {
                                         std::vector<uint8_t> item = wire::u32_bytes(line.baud);
                                         item.insert(item.begin(), uint8_t(data));
                                         link().add(Kind::Usart2, std::move(item));
                                     },
                                     nullptr});
    using sim::board::NetRole;
    for (NetRole role : {NetRole::RadioReset, NetRole::RadioStrapAmpCtrl, NetRole::RadioIrq}) {
        sim::mcu::pin_watch(sim::board::net_pin(role), [](bool) { link().add(Kind::Pins, {pin_levels()}); });
    }
    sim::host::board_on_power_loss(power_off_model);
    // What the lines carried in the last moments still reaches the model before the image ends.
    sim::host::board_on_flush([] {
        Link& k = link();
        if (k.fd >= 0 && !k.batch.empty()) {
            k.waiting.clear();
            k.exchange();
        }
    });
    hello();
    // A model the host stalled past the last image's power loss takes its power-off only as
    // this image joins it, and ends; until it has gone, its socket may still take a join that
    // it never answers. A new one starts once it has. A kept model that ended is replaced so too.
    for (int tries = 0; l.fd < 0 && tries < kRejoinTries; tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kRejoinPauseMs));
        if (!join_model(model_path, error)) return false;
        hello();
    }
    if (l.fd < 0) {
        *error = "the coprocessor model does not answer";
        return false;
    }
    sim::host::keep_fd(kKeptFd, l.fd);
    radio_wake_start();
    return true;
}

void radio_set_model_arguments(std::vector<std::string> args) { model_arguments() = std::move(args); }

void radio_exchange() { link().exchange(); }

uint64_t radio_exchanges() { return link().exchanges; }

void radio_control(const std::string& line, std::function<void(const std::string&)> done) {
    Link& l = link();
    if (l.fd < 0) return done("error: the coprocessor model is gone");
    l.waiting.push_back(std::move(done));
    l.add(Kind::Control, wire::text_bytes(line));
    l.exchange();
}

const RadioTrace& radio_trace() { return trace(); }

void radio_register_commands() {
    sim::host::control_register("key", "ok|back|start press|release|tap|hold MS",
                                [](const sim::host::ControlCall& call) { forward(call, "key"); });
    sim::host::control_register("switch", "0..4", [](const sim::host::ControlCall& call) { forward(call, "switch"); });
    sim::host::control_register("encoder", "DELTA",
                                [](const sim::host::ControlCall& call) { forward(call, "encoder"); });
    sim::host::control_register("lights", "", [](const sim::host::ControlCall& call) { forward(call, "lights"); });
    sim::host::control_register("wifi",
                                "status|log [clear]|silent|live|delay NAME MS|fault wrong-size|bad-count|rogue|"
                                "capture PATH|capture stop",
                                [](const sim::host::ControlCall& call) { forward(call, "wifi"); });
    sim::host::control_register(
        "radio", "silent|live|resync|status|fault cts-held|bad-crc|bad-length|bad-channel|wrong-size|no-answer|resync-in-flight",
        [](const sim::host::ControlCall& call) { forward(call, "radio"); });
    sim::host::control_register(
        "radio-shell", "log [clear]|report PERIOD_MS TX_DONES RSSI CRC_FAIL CRC_PASS|say TEXT|say-long COUNT",
        [](const sim::host::ControlCall& call) { forward(call, "radio-shell"); });
    sim::host::control_register(
        "bootloader",
        "status|log [clear]|silent|live|baud-max BAUD|nak EVERY|stall AFTER|"
        "fault none|bad-check|bad-seq|garbage|garbage-kermit|endless|lengths MAXL MAXLX|verdict ok|fail [MS]",
        [](const sim::host::ControlCall& call) { forward(call, "bootloader"); });
    sim::host::control_register("userdata", "status|fault none|silent|nack|short|wrong-size|wrong-type|rogue|poke OFFSET BYTE",
                                [](const sim::host::ControlCall& call) { forward(call, "userdata"); });
    sim::host::control_register("ble", "table|log|write SERVICE CHAR HEX|fault rogue|oversize|bad-index|bad-size",
                                [](const sim::host::ControlCall& call) { forward(call, "ble"); });
}

}  // namespace sim::radio
