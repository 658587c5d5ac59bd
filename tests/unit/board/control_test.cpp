/*
 * Sends text commands to the simulated board over a Unix socket and checks both the answers and
 * the state they leave in the charger and battery models. The fixture builds a board in a
 * temporary directory, with the control socket inside it. A client thread does the blocking socket
 * traffic while the test thread keeps serving the simulated core, so ask returns only when the
 * whole batch is answered. State lasts from one ask to the next within a test, and later commands
 * build on earlier ones.
 */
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

#include <sim/board/board.hpp>
#include <sim/cpu_model.hpp>
#include <sim/host/board.hpp>
#include <sim/host/control.hpp>
#include <sim/mcu/mcu.hpp>

namespace {

// The board's commands over a control socket, this thread serving the core.
class BoardControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/board-control-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        root_ = dir;
        std::string error;
        ASSERT_TRUE(sim::host::board_open(root_, true, &error)) << error;
        sim_clock_set_mode(SIM_CLOCK_VIRTUAL);
        sim_clock_hold();
        sim::mcu::mcu_init();
        sim::board::board_init();
        sim::board::board_register_commands();
        // Started last: from here a client can send commands, which need the board set up and its
        // commands registered.
        ASSERT_TRUE(sim::host::control_start("control", &error)) << error;
    }

    void TearDown() override {
        // The server stops before its directory, which holds the socket, is deleted.
        sim::host::control_stop();
        std::filesystem::remove_all(root_);
    }

    // Each line and its answer, from a client thread.
    std::vector<std::string> ask(const std::vector<std::string>& lines) {
        std::vector<std::string> answers;
        std::atomic<bool> done{false};
        std::thread t([&] {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof addr.sun_path, "%s/control", root_.c_str());
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            // EXPECT and not ASSERT: a fatal assertion would leave the lambda early, done would
            // never be set and the loop in the test thread would not end.
            EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            for(const std::string& line : lines) {
                const std::string out = line + "\n";
                EXPECT_EQ(write(fd, out.data(), out.size()), ssize_t(out.size()));
                std::string answer;
                // Reads one byte at a time up to the newline, so nothing of a following answer is
                // consumed. End of file or an error also ends the answer, which then comes back
                // short or empty.
                char c;
                while(read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
                answers.push_back(answer);
            }
            close(fd);
            done = true;
            // The empty input wakes the test thread from its wait. It must follow the store to
            // done; posted earlier, the loop could wake, see false and sleep again with nothing
            // left to wake it.
            sim::post_input([] {});
        });
        while(!done) sim_cpu_wfi();
        t.join();
        return answers;
    }

    std::string root_;
};

TEST_F(BoardControlTest, CommandsSetTheChipsScenario) {
    const std::string png = root_ + "/back.png";
    const auto answers = ask({"lux 1000 100", "lux absent", "lux 5", "vbus 1 5200", "battery mv 3700 temp 25",
                              "charger state taper temp 41.5", "snapshot back " + png, "vbus 2"});
    // One answer per command, in order. "lux 5" lacks its second count and "vbus 2" is neither 0
    // nor 1, so both give their usage text.
    const std::vector<std::string> expected = {
        "ok", "ok", "error: usage: lux D0 D1 | absent | present", "ok", "ok mv=3700 current=-150 ts=58.9%",
        "ok state=taper charging=taper temp=41.5 vbus=1 watchdog=5 masks=00,00,00,00 adc=0x30 iindpm=300", "ok", "error: usage: vbus 0|1 [MV] | pd PROFILE [cc2]"};
    EXPECT_EQ(answers, expected);
    // The rejected "vbus 2" came last and must have left the 5200 mV of the earlier command in
    // place.
    EXPECT_EQ(sim::board::charger_scenario().vbus_mv, 5200);
    EXPECT_EQ(sim::board::charger_register(0x1B) & 1, 1);
    EXPECT_TRUE(std::filesystem::exists(png));
}

} // namespace

namespace {

TEST_F(BoardControlTest, BatteryLoadAndUsbChargerCommands) {
    const auto answers = ask({"battery capacity 200 level 20", "load 300", "battery level 101", "load x",
                              "vbus pd 5v9v cc2", "vbus pd bogus", "charger state auto", "vbus 0", "battery mv 3050"});
    // Rejected commands change nothing, and accepted ones carry over: the load of 300 mA shows up
    // as current=-300 in the last answer, after "vbus 0" has removed the adapter. Discharge counts
    // as negative.
    const std::vector<std::string> expected = {
        "ok mv=3317 current=-150 ts=58.9% level=20.0% capacity=200 charge=-150",  // 20 % on the load curves at 150 mA
        "ok",
        "error: usage: battery [mv MV] [current MA] [temp C] [capacity MAH] [level PCT] [absent|present]",
        "error: usage: load MA",
        "ok",
        "error: usage: vbus pd 5v9v|pps|battery|plain|refuse|pc [cc2]",
        "ok state=fast charging=fast temp=30.0 vbus=1 watchdog=5 masks=00,00,00,00 adc=0x30 iindpm=300",
        "ok",
        "ok mv=3050 current=-300 ts=58.9%"};
    EXPECT_EQ(answers, expected);
    EXPECT_EQ(sim::board::charger_scenario().ibat_ma, -300);
    EXPECT_FALSE(sim::board::charger_scenario().vbus);
    // The capacity set by the first command survives the later change of voltage.
    EXPECT_NEAR(sim::board::battery_state().capacity_mah, 200.0, 0.01);
}

// The battery off the charger clears VBAT_PRESENT (status 2, bit 0) and raises its flag; the
// voltage and the other fields stay as they were.
TEST_F(BoardControlTest, BatteryAbsentAndPresentSwitchTheChargersBatteryStatus) {
    ASSERT_EQ(sim::board::charger_register(0x1D) & 1, 1);
    // Clears the flag register first, so the bit checked below can only come from these commands.
    sim::board::charger_set_register(0x23, 0);
    const auto answers = ask({"battery absent", "battery present mv 3600", "battery absent present x"});
    ASSERT_EQ(answers.size(), 3u);
    // rfind with position 0 tests for a prefix: it returns 0 when the answer starts with the text
    // and npos otherwise.
    EXPECT_EQ(answers[0].rfind("ok mv=", 0), 0u);
    EXPECT_EQ(answers[1].rfind("ok mv=3600", 0), 0u);
    EXPECT_EQ(answers[2].rfind("error: usage: battery", 0), 0u);
    EXPECT_EQ(sim::board::charger_register(0x23) & 0x02, 0x02);
    // The rejected line began with "absent", yet the battery still reads as present, so a line
    // with a bad word is not carried out in part.
    EXPECT_EQ(sim::board::charger_register(0x1D) & 1, 1);
    ask({"battery absent"});
    EXPECT_EQ(sim::board::charger_register(0x1D) & 1, 0);
    ask({"battery present"});
    EXPECT_EQ(sim::board::charger_register(0x1D) & 1, 1);
}

} // namespace

namespace {

// The status bits the charger reports beside its state: thermal regulation (REG1D bit 2), the
// expired timers (REG1E bits 1-3) and the TS zone (REG1F bits 0-3); each change raises its flag.
TEST_F(BoardControlTest, ChargerFaultsAndZoneSetTheStatusRegistersAndTheirFlags) {
    for(uint8_t flag = 0x23; flag <= 0x25; flag++) sim::board::charger_set_register(flag, 0);
    const auto answers = ask({"charger faults treg,safety-timer zone cool,cold", "charger faults bogus",
                              "charger zone warm,", "charger faults"});
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].rfind("ok state=", 0), 0u);
    // An unknown name, a trailing comma and a missing list are all refused. The register checks
    // below come after them and still see the first command's values.
    for(size_t i = 1; i < answers.size(); i++) EXPECT_EQ(answers[i].rfind("error: usage: charger", 0), 0u) << i;
    EXPECT_EQ(sim::board::charger_register(0x1D) & 0x04, 0x04);
    // The mask 0x0E covers the three timers. The safety timer is bit 3, so 0x08; cool and cold
    // together are bits 2 and 3 of the zone, so 0x0C.
    EXPECT_EQ(sim::board::charger_register(0x1E) & 0x0E, 0x08);
    EXPECT_EQ(sim::board::charger_register(0x1F) & 0x0F, 0x0C);
    EXPECT_EQ(sim::board::charger_register(0x23) & 0x04, 0x04);
    EXPECT_EQ(sim::board::charger_register(0x24) & 0x0E, 0x08);
    EXPECT_EQ(sim::board::charger_register(0x25) & 0x0F, 0x0C);

    // A new list replaces the old one instead of adding to it: thermal regulation and the safety
    // timer go out, the two named timers give 0x02 | 0x04 = 0x06, and hot alone gives 0x01.
    ask({"charger faults precharge-timer,trickle-timer zone hot"});
    EXPECT_EQ(sim::board::charger_register(0x1D) & 0x04, 0);
    EXPECT_EQ(sim::board::charger_register(0x1E) & 0x0E, 0x06);
    EXPECT_EQ(sim::board::charger_register(0x1F) & 0x0F, 0x01);
    ask({"charger faults none zone none"});
    EXPECT_EQ(sim::board::charger_register(0x1E) & 0x0E, 0);
    EXPECT_EQ(sim::board::charger_register(0x1F) & 0x0F, 0);
}

} // namespace
