// The control socket under clients that misbehave: lines cut anywhere and over-long ones while a
// command is in flight, descriptors running out, and arguments that are not plain numbers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sim/cpu_model.hpp>
#include <sim/host/control.hpp>

#include "control_client.hpp"

namespace {

using namespace std::chrono_literals;

// "hold" stays in flight until the test lets it go, so input can arrive meanwhile.
class ControlIoTest : public controltest::BoardFixture {
protected:
    // The base is constructed before held_ and holding_, so the setup function only registers the
    // handler; the members are touched when "hold" runs.
    ControlIoTest()
        : BoardFixture("", [this] {
              sim::host::control_register_builtins();
              sim::host::control_register("hold", "", [this](const sim::host::ControlCall& call) {
                  call.defer();
                  held_ = std::make_unique<sim::host::ControlCall>(call);
                  holding_ = true;
              });
          }) {}

    // Waits until the handler has stored the call, because held_ is empty before that. The reply
    // is posted to the simulator instead of being made on the client's thread, and clearing
    // holding_ readies the fixture for another "hold".
    void release() {
        while(!holding_) std::this_thread::sleep_for(1ms);
        sim::post_input([this] {
            held_->reply("ok held");
            holding_ = false;
        });
    }

    std::unique_ptr<sim::host::ControlCall> held_;
    // Set last in the handler and read by the client's thread, so seeing true also means that
    // held_ is filled.
    std::atomic<bool> holding_{false};
};

// Connects through /proc/self/fd, which keeps the address short however long the board's path is;
// sun_path holds only about a hundred bytes. The folder's descriptor must stay open until connect
// returns. Gives -1 when the connection fails, otherwise a descriptor the caller closes.
int connect_to(const std::string& board, bool nonblocking = false) {
    const int dir = open(board.c_str(), O_PATH | O_DIRECTORY);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/control", dir);
    const int fd = socket(AF_UNIX, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(dir);
    if(rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A write may take only part of the bytes, hence the loop. On a blocking socket it waits for the
// server to read, so a large piece sent during "hold" gets through only if the server keeps
// reading while a command is in flight.
void send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while(sent < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        ASSERT_GT(n, 0);
        sent += size_t(n);
    }
}

// Answer lines until the server closes the connection.
std::vector<std::string> read_to_end(int fd) {
    std::vector<std::string> lines;
    std::string text;
    char buf[4096];
    ssize_t n;
    while((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    size_t at = 0;
    for(size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    // Text after the last newline is marked, so an answer cut short cannot compare equal to a
    // whole one.
    if(at < text.size()) lines.push_back("unended: " + text.substr(at));
    return lines;
}

TEST_F(ControlIoTest, OverlongLinesGetOneErrorEachHoweverTheyArrive) {
    // The longest line allowed. "clock " plus 4090 of these characters makes exactly 4096, with
    // the line ending not counted, and must reach the command parser; 4097 characters is already
    // too long.
    const std::string longest(4096, 'x');
    // Each row: the pieces written one after another while "hold" is in flight.
    const std::vector<std::vector<std::string>> rows = {
        {std::string(10000, 'y') + "\n"},
        {std::string(3000, 'y'), std::string(3000, 'y'), std::string(3000, 'y') + "\n"},
        {std::string(5000, 'y'), std::string(5000, 'y'), "\r\n"},
        {std::string(4097, 'y'), "\n"},
        {std::string(2 << 20, 'y'), "\n"},
    };
    for(const auto& pieces : rows) {
        controltest::with_client([&] {
            const int fd = connect_to(board_);
            ASSERT_GE(fd, 0);
            send_all(fd, "hold\n");
            for(const auto& piece : pieces) {
                send_all(fd, piece);
                // The pause lets the server read each piece separately, so it has to remember
                // across reads that it is discarding a line.
                std::this_thread::sleep_for(2ms);
            }
            // The leading newline makes an empty line after the over-long one, and empty lines get
            // no answer. The two commands then show that the server picks up again at the next
            // line.
            send_all(fd, "\nclock " + longest.substr(6) + "\r\n" + "clock hold\n");
            release();
            // Ends the input, so the server closes after its last answer and read_to_end can
            // return.
            shutdown(fd, SHUT_WR);
            EXPECT_EQ(read_to_end(fd), (std::vector<std::string>{
                                           "ok held", "error: line too long",
                                           "error: usage: clock run|hold|advance MS", "ok"}))
                << pieces.size() << " pieces";
            close(fd);
        });
    }
}

TEST_F(ControlIoTest, HalfClosedClientGetsEveryAnswerThenTheEnd) {
    controltest::with_client([&] {
        const int fd = connect_to(board_);
        ASSERT_GE(fd, 0);
        // The last word has no newline before the end of input, so it is not run and gets no
        // answer: three answers for three whole lines.
        send_all(fd, "hold\nclock hold\nclock advance 5\nunended");
        shutdown(fd, SHUT_WR);
        // Gives the server time to see the end of input while "hold" is still unanswered; it must
        // not drop the connection or the queued commands for that.
        std::this_thread::sleep_for(20ms);
        release();
        EXPECT_EQ(read_to_end(fd), (std::vector<std::string>{"ok held", "ok", "ok"}));
        close(fd);
    });
}

// Process CPU time: a server that spins on a failing accept burns it while the test sleeps.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

TEST_F(ControlIoTest, NoDescriptorLeftBacksOffAndTheBacklogHoldsABurst) {
    constexpr int kBurst = 64;
    controltest::with_client([&] {
        std::vector<int> clients;
        // Made before the limit drops, since connect needs no new descriptor but socket does.
        // Being nonblocking, a connect to a full backlog fails at once instead of hanging the
        // test.
        for(int i = 0; i < kBurst; i++) clients.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        const int dir = open(board_.c_str(), O_PATH | O_DIRECTORY);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/control", dir);
        // From here on no descriptor is left: the server's accept fails.
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        // open returns the lowest free number, and a limit equal to that number allows only those
        // below it, which are all taken. If spare is 80, descriptors 0 to 79 are in use and
        // nothing more can be opened.
        const int spare = open("/dev/null", O_RDONLY);
        close(spare);
        rlimit none = saved;
        none.rlim_cur = rlim_t(spare);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        int connected = 0;
        for(int fd : clients) {
            if(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) connected++;
        }
        // Nothing can be accepted now, so all 64 connections have to wait in the listen backlog.
        EXPECT_EQ(connected, kBurst);
        const double cpu = cpu_seconds();
        const auto wall = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(300ms);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        // Over a sleep of 300 ms this allows about 75 ms of CPU time, whereas a thread retrying
        // accept without pause would use close to the full 300.
        EXPECT_LT(cpu_seconds() - cpu, waited / 4) << "the server spins on accept";
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        close(dir);
        for(int fd : clients) {
            // Back to blocking mode; otherwise read would fail while the answer is still on its
            // way and read_to_end would return too early.
            fcntl(fd, F_SETFL, 0);
            send_all(fd, "clock hold\n");
            shutdown(fd, SHUT_WR);
            EXPECT_EQ(read_to_end(fd), std::vector<std::string>{"ok"});
            close(fd);
        }
    });
}

TEST(ControlParse, NumbersAreWholeFiniteAndInRange) {
    uint32_t u = 7;
    for(const char* word : {"", "-1", "+1", "1x", "4294967296", "99999999999999999999", "nan", "inf", "0x10", " 1"}) {
        EXPECT_FALSE(sim::host::control_parse_number<uint32_t>(word, 0, UINT32_MAX, &u)) << word;
    }
    // A refused word leaves the output as it was, so a caller's default survives.
    EXPECT_EQ(u, 7U);
    EXPECT_TRUE(sim::host::control_parse_number<uint32_t>("4294967295", 0, UINT32_MAX, &u));
    EXPECT_EQ(u, UINT32_MAX);
    // The caller's bounds apply as well as those of the type: 11 fits uint32_t but not 0 to 10.
    EXPECT_FALSE(sim::host::control_parse_number<uint32_t>("11", 0, 10, &u));

    float f = 1.0f;
    // NaN needs its own refusal, because it compares false with both bounds. 1e39 is too large for
    // a float and 1e400 even for a double.
    for(const char* word : {"nan", "NaN", "-nan", "inf", "-inf", "infinity", "1e39", "1e400", "151", "-40.5", "1.5.0"}) {
        EXPECT_FALSE(sim::host::control_parse_number(word, -40.0f, 150.0f, &f)) << word;
    }
    EXPECT_EQ(f, 1.0f);
    EXPECT_TRUE(sim::host::control_parse_number("-12.5", -40.0f, 150.0f, &f));
    EXPECT_EQ(f, -12.5f);
    // 1.5e2 is exactly 150, so the upper bound itself is accepted, and so is an exponent.
    EXPECT_TRUE(sim::host::control_parse_number("1.5e2", -40.0f, 150.0f, &f));
}

}  // namespace
