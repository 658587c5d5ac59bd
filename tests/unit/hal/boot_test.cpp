// Resets re-execute the process; what the board keeps across them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "control_client.hpp"

namespace {

// The status is the raw value from pclose, not an exit code, and is -1 if the probe could not be
// started. Each line keeps its newline.
struct ProbeRun {
    int status;
    std::vector<std::string> lines;
};

// Runs one scenario to its end and collects what it printed. Reading continues until the output
// closes, so it suits only scenarios that end by themselves.
ProbeRun run_probe(const std::string& board, const std::string& args) {
    const std::string command = std::string(HAL_BOOT_PROBE) + " --board " + board + " " + args;
    FILE* out = popen(command.c_str(), "r");
    ProbeRun run{-1, {}};
    char line[256];
    while(out && fgets(line, sizeof line, out)) run.lines.emplace_back(line);
    run.status = out ? pclose(out) : -1;
    return run;
}

// Returns the word after a name, or an empty string if the name is not there. In "boot 2 pid 41"
// the name boot is found at 0, the value starts at 5 and ends at the next space, giving "2". A
// newline ends the last value.
std::string field(const std::string& line, const std::string& name) {
    const size_t at = line.find(name + " ");
    if(at == std::string::npos) return "";
    const size_t start = at + name.size() + 1;
    return line.substr(start, line.find_first_of(" \n", start) - start);
}

// A board folder of its own for one test.
struct TempBoard {
    TempBoard() {
        // mkdtemp writes the unique name over the X characters, so this has to be a writable array
        // and not a string literal.
        char dir[] = "/tmp/hal-board-XXXXXX";
        if(mkdtemp(dir)) path = dir;
    }
    // Runs even when a failed ASSERT leaves the test early, so the folder does not stay behind.
    ~TempBoard() { std::filesystem::remove_all(path); }
    std::string path;
};

// The factory option bytes hold the PA15 pull-up; its one-time clearing costs one reset.
TEST(BootTest, OptionChangeResetsOnceOnAFreshBoard) {
    const TempBoard temp;
    const std::string& board = temp.path;
    const ProbeRun first = run_probe(board, "--fresh options");
    ASSERT_EQ(first.status, 0);
    // A boot that resets prints one line more: boot 1, boot 2 and a closing line. The later run
    // leaves out --fresh, reuses the same board and prints only two, so no reset happened.
    ASSERT_EQ(first.lines.size(), 3U);
    EXPECT_EQ(field(first.lines[0], "boot"), "1");
    EXPECT_EQ(field(first.lines[1], "boot"), "2");
    // Re-executing replaces the program but keeps the process, so the process id stays the same
    // while the boot count rises.
    EXPECT_EQ(field(first.lines[0], "pid"), field(first.lines[1], "pid"));
    const ProbeRun later = run_probe(board, "options");
    ASSERT_EQ(later.status, 0);
    EXPECT_EQ(later.lines.size(), 2U);
}

TEST(BootTest, RecordSurvivesAResetAndPowerCutClearsIt) {
    const TempBoard temp;
    const std::string& board = temp.path;
    const ProbeRun run = run_probe(board, "--fresh record");
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 4U);
    const struct {
        const char* debug;
        // One row per boot: both values start at 0, read 1 after the reset and are 0 again after
        // the power cut.
        const char* mode;
    } expected[] = {{"0", "0"}, {"1", "1"}, {"0", "0"}};
    for(size_t boot = 0; boot < 3; boot++) {
        SCOPED_TRACE(boot + 1);
        EXPECT_EQ(field(run.lines[boot], "boot"), std::to_string(boot + 1));
        EXPECT_EQ(field(run.lines[boot], "pid"), field(run.lines[0], "pid"));
        EXPECT_EQ(field(run.lines[boot], "debug"), expected[boot].debug);
        EXPECT_EQ(field(run.lines[boot], "mode"), expected[boot].mode);
    }
    EXPECT_EQ(field(run.lines[1], "level"), "5");  // the Debug flag selects the debug level
}

// The crystal's clock-security event reaches the firmware's NMI handler: its line, then a reset.
TEST(BootTest, CrystalFailureLogsAndResets) {
    const TempBoard temp;
    const ProbeRun run = run_probe(temp.path, "--fresh css");
    ASSERT_EQ(run.status, 0);
    std::string all;
    // Joins the output so that the message is found wherever it was printed and can be shown whole
    // on failure.
    for(const std::string& line : run.lines) all += line;
    EXPECT_NE(all.find("HSE CSS fired: resetting system"), std::string::npos) << all;
    ASSERT_FALSE(run.lines.empty());
    // The next-to-last line comes from after the reset, and its boot count of 2 proves that the
    // reset took place.
    EXPECT_EQ(field(run.lines[run.lines.size() - 2], "boot"), "2") << all;
}

// Jumps into another image end the simulated device with their own statuses.
TEST(BootTest, JumpsEndWithTheirExitStatus) {
    const struct {
        const char* scenario;
        int status;
    } rows[] = {{"dfu", 4}, {"stage", 5}, {"bad_stage", 3}};
    for(const auto& row : rows) {
        SCOPED_TRACE(row.scenario);
        const TempBoard temp;
        const ProbeRun run = run_probe(temp.path, std::string("--fresh ") + row.scenario);
        // The exit code can be read from the raw status only after a normal exit, so an end by
        // signal is ruled out first.
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(WEXITSTATUS(run.status), row.status);
        // A single line means that the scenario ended at the jump and did not boot again.
        EXPECT_EQ(run.lines.size(), 1U);
    }
}

// The listening socket outlives the resets the control socket asks for.
TEST(BootTest, ControlSocketResetsAndCutsPower) {
    const TempBoard temp;
    const std::string command = std::string(HAL_BOOT_PROBE) + " --board " + temp.path + " --fresh control";
    // Opened by hand instead of through run_probe, because the test has to send commands while the
    // probe is still running.
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[256];
    // Blocks until the probe prints a line, which keeps the test in step with each boot. At the
    // end of output it gives an empty string, in which field finds nothing.
    auto next_line = [&] { return fgets(line, sizeof line, out) ? std::string(line) : std::string(); };

    const std::string first = next_line();
    EXPECT_EQ(field(first, "debug"), "0");
    EXPECT_EQ(controltest::ask(temp.path, "nvm flag Debug 1"), "ok");
    EXPECT_EQ(controltest::ask(temp.path, "reset"), "ok");
    const std::string second = next_line();
    EXPECT_EQ(field(second, "boot"), "2");
    // The flag set over the socket before the reset is still there after it; the power cut below
    // clears it, while the boot count goes on to 3.
    EXPECT_EQ(field(second, "debug"), "1");
    EXPECT_EQ(controltest::ask(temp.path, "power-cut"), "ok");
    const std::string third = next_line();
    EXPECT_EQ(field(third, "boot"), "3");
    EXPECT_EQ(field(third, "debug"), "0");
    EXPECT_EQ(field(third, "pid"), field(first, "pid"));

    const int pid = atoi(field(first, "pid").c_str());
    // A missing pid field becomes 0 through atoi, and kill with 0 would signal the test's own
    // process group, hence the guard. The id from the first boot is still right because resets
    // keep it.
    if(pid > 0) kill(pid, SIGTERM);
    // Waits for the probe to end, so it has to come after the signal.
    pclose(out);
}

}  // namespace
