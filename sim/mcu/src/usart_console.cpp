// The console: USART6's peer, a terminal at 230400 baud 8N1 on the process's standard output
// (byte for byte) or on a pseudo-terminal. A writer thread does the output so the core never
// blocks on a slow reader; a reader thread feeds standard input (or the pty) to the receiver.
// The control command "run-until TEXT MAX_MS" watches what the console shows.
#include "sim/mcu/usart.hpp"

#include "sim/cpu_model.hpp"
#include "sim/host/board.hpp"
#include "sim/host/control.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace sim::mcu {
namespace {

constexpr uint32_t kConsolePort = 6;
constexpr std::string_view kPtyName = "CONSOLE_PTY";
constexpr double kConsoleTolerance = 0.025;
// What the console keeps for run-until: trimmed by half once it grows past this.
constexpr size_t kShownLimit = 8u << 20;
// The console's byte count, handed on across a reset's re-exec: standard output stays one stream.
constexpr const char* kBytesEnv = "ZELKORA_SIM_CONSOLE_BYTES";

struct Watch {
    std::string text;
    std::shared_ptr<sim::host::ControlCall> call;
    sim::EventId deadline = 0;
};

struct Console {
    int out_fd = STDOUT_FILENO;
    int in_fd = STDIN_FILENO;
    bool pty = false;
    // writer thread
    std::mutex mtx;
    std::condition_variable cv;
    std::string pending;
    std::mutex write_mtx;  // held while a chunk is written
    // core only
    std::string shown;
    uint64_t total = 0;    // bytes shown since the simulator started, resets included
    size_t cursor = 0;     // run-until matches start here
    std::set<std::string, std::less<>> seen;
    std::unique_ptr<Watch> watch;
    bool warned = false;
};

Console& console() {
    static Console* c = new Console;  // the I/O threads may outlive static destructors
    return *c;
}

void write_all(int fd, const char* data, size_t size, bool may_drop) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && may_drop) {
            // A pty nobody reads: wait a little, then let the text go.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 100) > 0) continue;
            return;
        }
        if (n <= 0) return;
        data += n;
        size -= size_t(n);
    }
}

void writer_loop() {
    sim::host::mark_host_thread();
    Console& c = console();
    for (;;) {
        std::string chunk;
        std::unique_lock lk(c.mtx);
        c.cv.wait(lk, [&] { return !c.pending.empty(); });
        std::lock_guard wl(c.write_mtx);
        chunk.swap(c.pending);
        lk.unlock();
        write_all(c.out_fd, chunk.data(), chunk.size(), c.pty);
    }
}

void reader_loop() {
    sim::host::mark_host_thread();
    Console& c = console();
    for (;;) {
        char buf[256];
        if (c.pty) {
            pollfd p{c.in_fd, POLLIN, 0};
            poll(&p, 1, -1);
        }
        ssize_t n = read(c.in_fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0 && c.pty && errno == EIO) {
            usleep(200 * 1000);  // no terminal on the other side yet
            continue;
        }
        if (n <= 0) return;
        auto bytes = std::make_shared<std::vector<uint8_t>>(buf, buf + n);
        sim_clock_flow_open();
        sim::post_input([bytes] {
            usart_receive(kConsolePort, *bytes, 0);
            sim_clock_flow_close();
        });
    }
}

// On the core, after each character the console shows.
void check_watch() {
    Console& c = console();
    if (!c.watch) return;
    const std::string& text = c.watch->text;
    size_t from = std::max(c.cursor, c.shown.size() > text.size() ? c.shown.size() - text.size() : 0);
    size_t at = c.shown.find(text, from);
    if (at == std::string::npos) return;
    c.cursor = at + text.size();
    sim::cancel(c.watch->deadline);
    sim_clock_hold();
    auto call = c.watch->call;
    c.watch.reset();
    sim::when_held([call] { call->reply("ok"); });
}

void on_transmit(uint16_t data, const UsartLine& line) {
    Console& c = console();
    bool fits = line.data_bits == 8 && line.parity == 'N' && line.stop_halves == 2 &&
                std::fabs(double(line.baud) - kConsoleBaud) <= kConsoleTolerance * kConsoleBaud;
    if (!fits && !c.warned) {
        c.warned = true;
        fprintf(stderr, "console: the port sends at %u baud %u%c, the console expects %u 8N1\n",
                unsigned(line.baud), unsigned(line.data_bits), line.parity, unsigned(kConsoleBaud));
    }
    char ch = char(data & 0xFFu);
    {
        std::lock_guard lk(c.mtx);
        c.pending.push_back(ch);
    }
    c.cv.notify_one();
    c.total++;
    c.shown.push_back(ch);
    if (c.shown.size() > kShownLimit) {
        size_t cut = kShownLimit / 2;
        c.shown.erase(0, cut);
        c.cursor = c.cursor > cut ? c.cursor - cut : 0;
    }
    check_watch();
}

void flush() {
    Console& c = console();
    usart_drain(kConsolePort);
    std::lock_guard wl(c.write_mtx);
    std::string rest;
    {
        std::lock_guard lk(c.mtx);
        rest.swap(c.pending);
    }
    write_all(c.out_fd, rest.data(), rest.size(), c.pty);
    setenv(kBytesEnv, std::to_string(c.total).c_str(), 1);
}

// The process ends: a line the firmware was still writing is closed, with its colour reset, so
// the terminal is left as it was.
void end_last_line() {
    Console& c = console();
    if (c.shown.empty() || c.shown.back() == '\n') return;
    static constexpr char kEnd[] = "\033[0m\r\n";
    std::lock_guard wl(c.write_mtx);
    write_all(c.out_fd, kEnd, sizeof kEnd - 1, c.pty);
}

bool parse_u32(const std::string& text, uint32_t* value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
}

// run-until TEXT MAX_MS: TEXT is the words before MAX_MS joined by single spaces. Matches
// start after the previous match, so text shown before the command counts.
void run_until(const sim::host::ControlCall& call) {
    Console& c = console();
    const auto& a = call.args();
    uint32_t max_ms;
    if (a.size() < 2 || !parse_u32(a.back(), &max_ms)) {
        return sim::host::control_usage_error(call, "run-until");
    }
    if (c.watch) return call.error("run-until already waiting");
    std::string text = a[0];
    for (size_t i = 1; i + 1 < a.size(); i++) text += " " + a[i];
    size_t at = c.shown.find(text, c.cursor);
    if (at != std::string::npos) {
        c.cursor = at + text.size();
        return call.reply("ok");
    }
    call.defer();
    c.watch = std::make_unique<Watch>();
    c.watch->text = std::move(text);
    c.watch->call = std::make_shared<sim::host::ControlCall>(call);
    sim_clock_advance_ms(max_ms);
    c.watch->deadline = sim::schedule_in(uint64_t(max_ms) * sim::kNsPerMs, [] {
        Console& con = console();
        auto pending = con.watch->call;
        con.watch.reset();
        sim::when_held([pending] { pending->reply("timeout"); });
    });
}

int open_pty(std::string* error) {
    int fd = sim::host::inherited_fd(kPtyName);
    bool inherited = fd >= 0;
    if (!inherited) {
        fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
            *error = std::string("cannot make a pty: ") + strerror(errno);
            if (fd >= 0) close(fd);
            return -1;
        }
        // Raw: the firmware's bytes pass unchanged (its lines already end in CR LF).
        termios t{};
        if (tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sim::host::keep_fd(kPtyName, fd);
    if (!inherited) fprintf(stderr, "console: %s\n", ptsname(fd));
    return fd;
}

}  // namespace

bool console_start(bool pty, std::string* error) {
    Console& c = console();
    if (const char* before = getenv(kBytesEnv)) {
        std::from_chars(before, before + strlen(before), c.total);
        unsetenv(kBytesEnv);
    }
    if (pty) {
        int fd = open_pty(error);
        if (fd < 0) return false;
        // Reads wait in poll; writes may be dropped when nobody listens.
        c.out_fd = fd;
        c.in_fd = fd;
        c.pty = true;
    }
    usart_attach(kConsolePort, {on_transmit, nullptr});
    usart_set_cts(kConsolePort, true);
    sim::host::board_on_flush(flush);
    sim::host::board_on_exit(end_last_line);
    sim::host::control_register("run-until", "TEXT MAX_MS", run_until);
    std::thread(writer_loop).detach();
    std::thread(reader_loop).detach();
    return true;
}

bool console_has_shown(std::string_view text) {
    Console& c = console();
    if (c.seen.count(text)) return true;
    if (c.shown.find(text) == std::string::npos) return false;
    c.seen.emplace(text);
    return true;
}

const std::string& console_text() { return console().shown; }

uint64_t console_bytes() { return console().total; }

}  // namespace sim::mcu
