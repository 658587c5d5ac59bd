// Control socket server. The I/O thread reads lines, posts each command to the core (with an
// outside flow open while its handler runs, so time follows the host meanwhile), and writes
// the answers back. One command per connection is in flight; later lines wait their turn.
// Every descriptor is non-blocking and every buffer bounded, so no client can stall the others.
#include "sim/host/control.hpp"

#include "sim/cpu_model.hpp"
#include "sim/host/board.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim::host {

struct ControlCallState {
    std::vector<std::string> args;
    uint64_t connection = 0;
    std::mutex mtx;
    bool replied = false;
    bool deferred = false;
    std::function<void()> after;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kKeptName = "CONTROL";
constexpr size_t kMaxLine = 4096;
// Lines read ahead of the one being served; past this the socket is not read.
constexpr size_t kMaxQueuedLines = 64;
// Answers a client has not read yet; past this its connection is closed.
constexpr size_t kMaxUnread = 1 << 20;
constexpr int kListenBacklog = 64;
// How long accepting pauses when no descriptor is left for a new connection.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr std::string_view kLineTooLong = "error: line too long";

struct Command {
    std::string usage;
    ControlHandler handler;
};

// A complete request, or the place of an over-long one (answered with the error in turn).
struct Line {
    std::string text;
    bool too_long = false;
};

struct Connection {
    int fd = -1;
    std::string partial;       // the line being received
    bool discarding = false;   // skipping the rest of an over-long line
    std::deque<Line> lines;    // received, waiting for their turn
    std::string out;           // answers not yet written
    uint64_t queued = 0;       // bytes of answers queued so far
    uint64_t written = 0;      // bytes of answers written so far
    // Work due once the answer ending at that byte count has been written (a reset, say).
    std::deque<std::pair<uint64_t, std::function<void()>>> after;
    bool busy = false;         // a command of this connection is being served
    bool eof = false;          // the client sends no more
    bool broken = false;       // to be closed
};

struct Answer {
    uint64_t connection;
    std::string line;
    std::function<void()> after;
};

struct Server {
    std::mutex mtx;  // guards commands and answers
    std::map<std::string, Command, std::less<>> commands;
    std::deque<Answer> answers;
    int listen_fd = -1;
    int wake_fd = -1;
    bool stop = false;
    std::thread io;
    // I/O thread only
    std::map<uint64_t, Connection> connections;
    uint64_t next_connection = 1;
    SteadyClock::time_point accept_resume{};
};

Server& server() {
    static Server* s = new Server;  // the I/O thread may outlive static destructors
    return *s;
}

void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(server().wake_fd, &one, sizeof one);
}

// Posts the work of answers written by now (all of it once the connection is broken).
void post_after(Connection& c) {
    while (!c.after.empty() && (c.broken || c.after.front().first <= c.written)) {
        sim::post_input(std::move(c.after.front().second));
        c.after.pop_front();
    }
}

// Writes what the socket takes now; the rest waits for POLLOUT.
void flush_out(Connection& c) {
    while (!c.out.empty() && !c.broken) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            c.broken = true;  // the client went away
            break;
        }
        c.out.erase(0, size_t(n));
        c.written += uint64_t(n);
    }
    if (!c.broken && c.out.size() > kMaxUnread) {
        fprintf(stderr, "control: closing a connection that does not read its answers\n");
        c.broken = true;
    }
    post_after(c);
}

void queue_answer(Connection& c, std::string_view line, std::function<void()> after = {}) {
    c.out.append(line);
    c.out.push_back('\n');
    c.queued += line.size() + 1;
    if (after) c.after.emplace_back(c.queued, std::move(after));
    flush_out(c);
}

// On the core.
void serve(const std::shared_ptr<ControlCallState>& state, const std::string& name) {
    ControlCall call(state);
    ControlHandler handler;
    {
        std::lock_guard lk(server().mtx);
        auto it = server().commands.find(name);
        if (it != server().commands.end()) handler = it->second.handler;
    }
    if (!handler) {
        call.error("unknown command " + name);
    } else {
        handler(call);
    }
    bool answer_ok;
    {
        std::lock_guard lk(state->mtx);
        answer_ok = !state->replied && !state->deferred;
    }
    if (answer_ok) call.reply("ok");
    sim_clock_flow_close();
}

void dispatch(uint64_t id, Connection& c, const std::string& line) {
    std::vector<std::string> words = control_split(line);
    if (words.empty()) return;
    auto state = std::make_shared<ControlCallState>();
    state->connection = id;
    std::string name = words.front();
    state->args.assign(words.begin() + 1, words.end());
    c.busy = true;
    sim_clock_flow_open();
    sim::post_input([state, name] { serve(state, name); });
}

// Serves the queued lines of a connection until one is in flight.
void serve_lines(uint64_t id, Connection& c) {
    while (!c.busy && !c.broken && !c.lines.empty()) {
        Line line = std::move(c.lines.front());
        c.lines.pop_front();
        if (line.too_long) {
            queue_answer(c, kLineTooLong);
        } else {
            dispatch(id, c, line.text);
        }
    }
}

void end_line(Connection& c) {
    if (c.discarding) {
        c.discarding = false;
        return;
    }
    if (!c.partial.empty() && c.partial.back() == '\r') c.partial.pop_back();
    if (c.partial.size() > kMaxLine) {
        c.lines.push_back({{}, true});
    } else if (!c.partial.empty()) {
        c.lines.push_back({std::move(c.partial), false});
    }
    c.partial.clear();
}

// Splits received bytes into lines; an over-long line is cut at once and never buffered.
void take_input(Connection& c, std::string_view data) {
    while (!data.empty()) {
        size_t nl = data.find('\n');
        std::string_view piece = data.substr(0, nl);
        if (!c.discarding) {
            // A line may hold one byte more than the limit: the CR before its LF.
            c.partial.append(piece.substr(0, kMaxLine + 2 - c.partial.size()));
            if (c.partial.size() > kMaxLine + 1) {
                c.partial.clear();
                c.lines.push_back({{}, true});
                c.discarding = true;
            }
        }
        if (nl == std::string_view::npos) return;
        end_line(c);
        data.remove_prefix(nl + 1);
    }
}

bool wants_input(const Connection& c) {
    return !c.eof && !c.broken && c.lines.size() < kMaxQueuedLines;
}

void read_input(Connection& c) {
    char buf[4096];
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
        c.broken = true;
    } else if (n == 0) {
        c.eof = true;  // a half-closed client still gets its answers; an unended line is dropped
        c.partial.clear();
        c.discarding = false;
    } else {
        take_input(c, std::string_view(buf, size_t(n)));
    }
}

// Closes a connection that is broken, or whose client has sent its last request and got
// every answer.
void close_if_done(std::map<uint64_t, Connection>::iterator it) {
    Connection& c = it->second;
    bool done = c.eof && !c.busy && c.lines.empty() && c.out.empty();
    if (!c.broken && !done) return;
    c.broken = true;
    post_after(c);
    ::close(c.fd);
    server().connections.erase(it);  // an answer still in flight is dropped
}

void deliver_answers() {
    Server& s = server();
    std::deque<Answer> answers;
    {
        std::lock_guard lk(s.mtx);
        answers.swap(s.answers);
    }
    for (auto& a : answers) {
        auto it = s.connections.find(a.connection);
        if (it == s.connections.end()) {
            if (a.after) sim::post_input(std::move(a.after));
            continue;
        }
        Connection& c = it->second;
        c.busy = false;
        queue_answer(c, a.line, std::move(a.after));
        serve_lines(it->first, c);
        close_if_done(it);
    }
}

void accept_connections() {
    Server& s = server();
    for (;;) {
        int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            s.connections[s.next_connection++].fd = fd;
            continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The connection stays in the backlog until a descriptor is free again.
            s.accept_resume = SteadyClock::now() + kAcceptBackoff;
        }
        return;
    }
}

void io_loop() {
    mark_host_thread();
    Server& s = server();
    for (;;) {
        const auto now = SteadyClock::now();
        const bool accepting = now >= s.accept_resume;
        int timeout = -1;
        if (!accepting) {
            timeout = int(std::chrono::ceil<std::chrono::milliseconds>(s.accept_resume - now).count());
        }
        std::vector<pollfd> fds{{s.wake_fd, POLLIN, 0}, {accepting ? s.listen_fd : -1, POLLIN, 0}};
        std::vector<uint64_t> ids;
        for (auto& [id, c] : s.connections) {
            short events = short((wants_input(c) ? POLLIN : 0) | (c.out.empty() ? 0 : POLLOUT));
            fds.push_back({c.fd, events, 0});
            ids.push_back(id);
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
        {
            std::lock_guard lk(s.mtx);
            if (s.stop) return;
        }
        if (fds[0].revents) {
            uint64_t n;
            [[maybe_unused]] ssize_t r = read(s.wake_fd, &n, sizeof n);
            deliver_answers();
        }
        if (fds[1].revents & POLLIN) accept_connections();
        for (size_t i = 0; i < ids.size(); i++) {
            const short revents = fds[i + 2].revents;
            if (!revents) continue;
            auto it = s.connections.find(ids[i]);
            if (it == s.connections.end()) continue;
            Connection& c = it->second;
            if (revents & POLLOUT) flush_out(c);
            if (revents & POLLIN) read_input(c);
            // Hung up both ways (a half-close shows as input ending, not as a hang-up).
            if ((revents & (POLLHUP | POLLERR)) && !(revents & POLLIN)) c.broken = true;
            serve_lines(it->first, c);
            close_if_done(it);
        }
    }
}

// Binds through the folder's descriptor, so the path's length does not matter.
int bind_socket(const std::string& path, std::string* error) {
    std::string full = path;
    if (!path.empty() && path[0] != '/' && board_is_open()) full = board_dir() + "/" + path;
    size_t slash = full.rfind('/');
    std::string dir = slash == std::string::npos ? "." : full.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
    int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        *error = "cannot open " + dir + ": " + strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstatat(dir_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
        unlinkat(dir_fd, base.c_str(), 0);  // left by an earlier run
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int len = snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dir_fd,
                       base.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && len > 0 && size_t(len) < sizeof addr.sun_path &&
              bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, kListenBacklog) == 0;
    if (!ok) {
        *error = "cannot bind control socket " + full + ": " + strerror(errno);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ::close(dir_fd);
    return fd;
}

}  // namespace

const std::vector<std::string>& ControlCall::args() const { return state_->args; }

void ControlCall::reply(std::string line) const {
    std::function<void()> after;
    {
        std::lock_guard lk(state_->mtx);
        if (state_->replied) return;
        state_->replied = true;
        after = std::move(state_->after);
    }
    {
        std::lock_guard lk(server().mtx);
        server().answers.push_back({state_->connection, std::move(line), std::move(after)});
    }
    wake();
}

void ControlCall::defer() const {
    std::lock_guard lk(state_->mtx);
    state_->deferred = true;
}

void ControlCall::after_reply(std::function<void()> work) const {
    std::lock_guard lk(state_->mtx);
    state_->after = std::move(work);
}

void control_register(std::string name, std::string usage, ControlHandler handler) {
    std::lock_guard lk(server().mtx);
    server().commands[std::move(name)] = {std::move(usage), std::move(handler)};
}

std::string control_names() {
    std::lock_guard lk(server().mtx);
    std::string text;
    for (const auto& [name, command] : server().commands) text += (text.empty() ? "" : " ") + name;
    return text;
}

bool control_synopsis(std::string_view name, std::string* synopsis) {
    std::lock_guard lk(server().mtx);
    auto it = server().commands.find(name);
    if (it == server().commands.end()) return false;
    *synopsis = std::string(name) + (it->second.usage.empty() ? "" : " " + it->second.usage);
    return true;
}

void control_usage_error(const ControlCall& call, std::string_view name) {
    std::string usage;
    {
        std::lock_guard lk(server().mtx);
        auto it = server().commands.find(name);
        if (it != server().commands.end()) usage = it->second.usage;
    }
    call.error("usage: " + std::string(name) + (usage.empty() ? "" : " ") + usage);
}

std::vector<std::string> control_split(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string_view::npos) j = line.size();
        if (j > i) words.emplace_back(line.substr(i, j - i));
        i = j + 1;
    }
    return words;
}

bool control_start(const std::string& path, std::string* error) {
    Server& s = server();
    if (s.io.joinable()) {
        *error = "control socket already running";
        return false;
    }
    int fd = inherited_fd(kKeptName);
    if (fd < 0) fd = bind_socket(path, error);
    if (fd < 0) return false;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);  // accept until the backlog is empty
    s.wake_fd = eventfd(0, EFD_CLOEXEC);
    s.listen_fd = fd;
    s.stop = false;
    s.accept_resume = {};
    keep_fd(kKeptName, fd);
    s.io = std::thread(io_loop);
    return true;
}

void control_stop() {
    Server& s = server();
    if (!s.io.joinable()) return;
    {
        std::lock_guard lk(s.mtx);
        s.stop = true;
    }
    wake();
    s.io.join();
    for (auto& [id, c] : s.connections) ::close(c.fd);
    s.connections.clear();
    ::close(s.listen_fd);
    ::close(s.wake_fd);
    s.listen_fd = s.wake_fd = -1;
}

}  // namespace sim::host
