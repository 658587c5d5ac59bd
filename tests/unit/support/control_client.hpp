// A client of the control socket "control" in a board folder, for tests that serve the socket
// on the simulated core of their own thread.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace controltest {

// A fresh board folder (below a temporary root, at `board_name` in it) in virtual time held
// still, the models `init` sets up, and the control socket "control" served from it.
class BoardFixture : public ::testing::Test {
protected:
    BoardFixture(std::string board_name, std::function<void()> init);
    void SetUp() override;
    void TearDown() override;

    std::string root_;
    std::string board_;

private:
    std::string board_name_;
    std::function<void()> init_;
};

// Runs client on a thread of its own while this thread serves the core; returns when it is done.
void with_client(const std::function<void()>& client);

// One connection, reached through the folder's descriptor: any path length works.
class Client {
public:
    explicit Client(const std::string& board);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one line and reads one answer line ("no connection" without one).
    std::string ask(const std::string& line);

private:
    int fd_;
    bool connected_;
};

// One line on a fresh connection; its answer.
std::string ask(const std::string& board, const std::string& line);

}  // namespace controltest
