// Control socket server. The I/O thread reads lines, posts each command to the core (with an
// outside flow open while its handler runs, so time follows the host meanwhile), and writes
// the answers back. One command per connection is in flight; later lines wait their turn.
#include "sim/host/control.hpp"

#include "sim/cpu_model.hpp"
#include "sim/host/board.hpp"

#include <cerrno>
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

constexpr std::string_view kKeptName = "CONTROL";
constexpr size_t kMaxLine = 4096;

struct Command {
    std::string usage;
    ControlHandler handler;
};

struct Connection {
    int fd = -1;
    std::string in;
    bool busy = false;     // a command of this connection is being served
    bool discarding = false; // skipping the rest of an over-long line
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
};

Server& server() {
    static Server* s = new Server;  // the I/O thread may outlive static destructors
    return *s;
}

void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(server().wake_fd, &one, sizeof one);
}

void send_line(int fd, std::string line) {
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the peer went away; its connection closes at the next read
        p += n;
        left -= size_t(n);
    }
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

void dispatch(uint64_t id, Connection& c, std::string line) {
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

// Serves the buffered lines of a connection until one is in flight.
void drain_lines(uint64_t id, Connection& c) {
    while (!c.busy) {
        size_t nl = c.in.find('\n');
        if (nl == std::string::npos) {
            if (c.in.size() > kMaxLine) {
                c.in.clear();
                c.discarding = true;
                send_line(c.fd, "error: line too long");
            }
            return;
        }
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (c.discarding) {
            c.discarding = false;
            continue;
        }
        if (line.size() > kMaxLine) {
            send_line(c.fd, "error: line too long");
            continue;
        }
        dispatch(id, c, std::move(line));
    }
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
        if (it != s.connections.end()) send_line(it->second.fd, a.line);
        if (a.after) sim::post_input(std::move(a.after));
        if (it != s.connections.end()) {
            it->second.busy = false;
            drain_lines(it->first, it->second);
        }
    }
}

void io_loop() {
    mark_host_thread();
    Server& s = server();
    for (;;) {
        std::vector<pollfd> fds{{s.wake_fd, POLLIN, 0}, {s.listen_fd, POLLIN, 0}};
        std::vector<uint64_t> ids;
        for (auto& [id, c] : s.connections) {
            fds.push_back({c.fd, POLLIN, 0});
            ids.push_back(id);
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        {
            std::lock_guard lk(s.mtx);
            if (s.stop) return;
        }
        if (fds[0].revents) {
            uint64_t n;
            [[maybe_unused]] ssize_t r = read(s.wake_fd, &n, sizeof n);
            deliver_answers();
        }
        if (fds[1].revents & POLLIN) {
            int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) s.connections[s.next_connection++].fd = fd;
        }
        for (size_t i = 0; i < ids.size(); i++) {
            if (!fds[i + 2].revents) continue;
            auto it = s.connections.find(ids[i]);
            if (it == s.connections.end()) continue;
            Connection& c = it->second;
            char buf[1024];
            ssize_t n = read(c.fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(c.fd);
                s.connections.erase(it);  // an answer still in flight is dropped
                continue;
            }
            c.in.append(buf, size_t(n));
            drain_lines(it->first, c);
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
              bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 8) == 0;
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
    s.wake_fd = eventfd(0, EFD_CLOEXEC);
    s.listen_fd = fd;
    s.stop = false;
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
