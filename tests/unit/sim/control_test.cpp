#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sim/cpu_model.hpp>
#include <sim/host/board.hpp>
#include <sim/host/control.hpp>
#include <sim/mcu/mcu.hpp>

namespace {

// A board folder whose path is longer than a socket address, a control socket in it, and this
// thread serving the core while a client talks from another.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/sim-control-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        root_ = dir;
        board_ = root_ + "/" + std::string(120, 'b');
        std::string error;
        ASSERT_TRUE(sim::host::board_open(board_, true, &error)) << error;
        sim_clock_set_mode(SIM_CLOCK_VIRTUAL);
        sim_clock_hold();
        sim::mcu::mcu_init();
        sim::host::control_register_builtins();
        ASSERT_TRUE(sim::host::control_start("control", &error)) << error;
    }

    void TearDown() override {
        sim::host::control_stop();
        std::filesystem::remove_all(root_);
    }

    void with_client(const std::function<void()>& client) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            client();
            done = true;
            sim::post_input([] {});
        });
        while(!done) sim_cpu_wfi();
        t.join();
    }

    int connect_client() {
        const int dir = open(board_.c_str(), O_PATH | O_DIRECTORY);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/control", dir);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(dir);
        return fd;
    }

    // Sends one line and reads one answer line.
    static std::string ask(int fd, const std::string& line) {
        const std::string out = line + "\n";
        EXPECT_EQ(write(fd, out.data(), out.size()), ssize_t(out.size()));
        std::string answer;
        char c;
        while(read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
        return answer;
    }

    std::string root_;
    std::string board_;
};

TEST_F(ControlTest, BadCommandsGetOneLineErrorsAndKeepTheConnection) {
    with_client([this] {
        const int fd = connect_client();
        const struct {
            std::string line;
            const char* answer;
        } rows[] = {
            {"frobnicate 1", "error: unknown command frobnicate"},
            {"clock", "error: usage: clock run|hold|advance MS"},
            {"clock advance soon", "error: bad MS soon"},
            {"reset now", "error: usage: reset"},
            {"nvm flag Bogus 1", "error: unknown flag Bogus"},
            {"nvm flag Debug 2", "error: usage: nvm flag NAME 0|1 | boot-mode NAME"},
            {"nvm boot-mode sideways", "error: unknown boot mode sideways"},
            {std::string(5000, 'x'), "error: line too long"},
            {"clock hold", "ok"},
        };
        for(const auto& row : rows) EXPECT_EQ(ask(fd, row.line), row.answer) << row.line;
        close(fd);
    });
}

TEST_F(ControlTest, ClockAdvanceAnswersOnceTimeGotThere) {
    with_client([this] {
        const int fd = connect_client();
        const uint64_t before = sim_clock_now_ns();
        EXPECT_EQ(ask(fd, "clock advance 25"), "ok");
        EXPECT_GE(sim_clock_now_ns() - before, 25 * sim::kNsPerMs);
        close(fd);
    });
}

TEST_F(ControlTest, NvmCommandsWriteAValidRecord) {
    with_client([this] {
        const int fd = connect_client();
        EXPECT_EQ(ask(fd, "nvm flag Debug 1"), "ok");
        EXPECT_EQ(ask(fd, "nvm boot-mode update"), "ok");
        close(fd);
    });
    const uint8_t* r = sim::mcu::bkpsram_bytes();
    EXPECT_EQ(r[0] | r[1] << 8 | r[2] << 16 | uint32_t(r[3]) << 24, 0xB00B0005U);
    EXPECT_EQ(r[4], 1);
    EXPECT_EQ(r[8], 1);   // flag 0, Debug
    EXPECT_EQ(r[12], 1);  // boot mode Update
}

}  // namespace
