// The card model on a board folder: the board's card.img, its lock, and the "sd" control
// command that selects the card and injects faults.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sim/cpu_model.hpp>
#include <sim/host/board.hpp>
#include <sim/host/control.hpp>
#include <sim/mcu/sdmmc.hpp>

namespace {

class SdControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/sd-control-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        board_ = dir;
        std::string error;
        ASSERT_TRUE(sim::host::board_open(board_, true, &error)) << error;
        sim_clock_set_mode(SIM_CLOCK_VIRTUAL);
        sim_clock_hold();
        sim::mcu::sdmmc_init();
        ASSERT_TRUE(sim::host::control_start("control", &error)) << error;
    }

    void TearDown() override {
        sim::host::control_stop();
        std::filesystem::remove_all(board_);
    }

    void with_client(const std::function<void()>& client) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            client();
            done = true;
            sim::post_input([] {});
        });
        while (!done) sim_cpu_wfi();
        t.join();
    }

    std::string ask(const std::string& line) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s/control", board_.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string out = line + "\n";
        EXPECT_EQ(write(fd, out.data(), out.size()), ssize_t(out.size()));
        std::string answer;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
        close(fd);
        return answer;
    }

    std::string board_;
};

TEST_F(SdControlTest, TheBoardCardIsLockedAndTheCommandSelectsCardsAndFaults) {
    EXPECT_EQ(sim::mcu::sdmmc_card_bytes(), sim::mcu::kDefaultCardBytes);
    const std::string image = board_ + "/card.img";
    const int other = open(image.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);  // as cardtool would find it
    close(other);
    EXPECT_NE(system((std::string(CARDTOOL) + " ls " + image + " /ext 2>/dev/null").c_str()), 0);

    with_client([this] {
        const struct {
            const char* line;
            const char* answer;
        } rows[] = {
            {"sd card sdhc", "ok"},
            {"sd fail crc 2", "ok"},
            {"sd fail timeout", "ok"},
            {"sd card none", "ok"},
            {"sd card floppy", "error: usage: sd card emmc|sdhc|sdsc|none | fail crc|timeout [COUNT]"},
            {"sd fail smoke", "error: usage: sd card emmc|sdhc|sdsc|none | fail crc|timeout [COUNT]"},
        };
        for (const auto& row : rows) EXPECT_EQ(ask(row.line), row.answer) << row.line;
    });
    EXPECT_EQ(sim::mcu::sdmmc_card(), sim::mcu::CardType::None);
}

}  // namespace
