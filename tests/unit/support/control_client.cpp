/*
 * Gives control-socket tests a board in a temporary folder and clients that talk to it over a Unix
 * stream socket. SetUp opens the board, holds virtual time, sets up the models and then starts the
 * socket; TearDown stops the socket before the folder is removed. The test's thread must serve the
 * core while a client waits for its answer, so clients run inside with_client().
 */
#include "control_client.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sim/cpu.h>
#include <sim/cpu_model.hpp>
#include <sim/host/board.hpp>
#include <sim/host/control.hpp>

namespace controltest {

BoardFixture::BoardFixture(std::string board_name, std::function<void()> init)
    : board_name_(std::move(board_name)), init_(std::move(init)) {}

void BoardFixture::SetUp() {
    char dir[] = "/tmp/control-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    root_ = dir;
    board_ = board_name_.empty() ? root_ : root_ + "/" + board_name_;
    std::string error;
    ASSERT_TRUE(sim::host::board_open(board_, true, &error)) << error;
    sim_clock_set_mode(SIM_CLOCK_VIRTUAL);
    sim_clock_hold();
    init_();
    ASSERT_TRUE(sim::host::control_start("control", &error)) << error;
}

void BoardFixture::TearDown() {
    sim::host::control_stop();
    std::filesystem::remove_all(root_);
}

void with_client(const std::function<void()>& client) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        client();
        done = true;
        // An empty input wakes sim_cpu_wfi(). It is posted after done is set; the other way round,
        // the loop could go back to sleep and miss the end.
        sim::post_input([] {});
    });
    while(!done) sim_cpu_wfi();
    t.join();
}

Client::Client(const std::string& board) {
    const int dir = open(board.c_str(), O_PATH | O_DIRECTORY);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/control", dir);
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    EXPECT_TRUE(connected_) << board;
    close(dir);
}

Client::~Client() {
    close(fd_);
}

std::string Client::ask(const std::string& line) {
    if(!connected_) return "no connection";
    const std::string out = line + "\n";
    EXPECT_EQ(write(fd_, out.data(), out.size()), ssize_t(out.size()));
    std::string answer;
    char c;
    while(read(fd_, &c, 1) == 1 && c != '\n') answer.push_back(c);
    return answer;
}

std::string ask(const std::string& board, const std::string& line) {
    return Client(board).ask(line);
}

}  // namespace controltest
