/*
 * Types key bytes into a live shell over a pipe and checks the terminal bytes that come back. The
 * test bodies run inside `tavotest::run_hal`, start a `ShellRig` there and wait for the first
 * prompt before typing, so that the greeting is not mixed with an answer. Input goes in either raw
 * through `send`, followed by a `read_until`, or as a whole line through `run`, which returns what
 * followed the line's echo. Output piles up in the rig until `clear`, so a test clears it before
 * it waits for text that an earlier step may already have produced.
 */
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memmgr.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_thread.h"
#include "shell_rig.hpp"
#include "tavo_fixture.hpp"

namespace {

using clitest::prompt;
using clitest::ShellRig;

// Kept as a std::string so that `esc + "[A"` joins into one key sequence; two plain literals
// cannot be added.
const std::string esc = "\033";

// Does nothing because the popup test needs just the names: it puts `pc` on the line and then
// drops it with Ctrl+C, so this is not run.
void cli_command_echo_stand_in(PipeSide*, TavoString*, void*) {
}

TEST(Shell, GreetsAndAnswersCommands) {
    tavotest::run_hal([] {
        ShellRig shell;
        ASSERT_TRUE(shell.read_until(prompt)) << shell.output();
        EXPECT_NE(shell.output().find("Welcome to VIMO "), std::string::npos);
        EXPECT_NE(shell.output().find("Firmware version: "), std::string::npos);
        // The prompt is five characters (CR, LF, `>`, `:`, space), so this checks that the
        // greeting ends with it and nothing trails behind.
        EXPECT_EQ(shell.output().substr(shell.output().size() - 5), prompt);
        // The answer keeps its own line break, while the CR LF that follows belongs to the prompt
        // and is cut off by `run`.
        EXPECT_EQ(shell.run("echo hi"), "hi\r\n");
        EXPECT_EQ(shell.run("echo"), "\r\n");
        EXPECT_EQ(shell.run("x"), "\033[31mcould not find command `x`, try `help`\033[0m");
        // A line of blanks is neither an unknown command nor an error: a new prompt follows at
        // once.
        EXPECT_EQ(shell.run("   "), "");
    });
}

TEST(Shell, CommonCommandsPrintTheirFormats) {
    tavotest::run_hal([] {
        ShellRig shell;
        ASSERT_TRUE(shell.read_until(prompt));
        // `regex_match` has to cover the whole answer, so an extra or missing line fails, not just
        // a changed one.
        EXPECT_TRUE(std::regex_match(shell.run("free"),
                                     std::regex("Free heap size: \\d+\r\nTotal heap size: \\d+\r\n"
                                                "Minimum heap size: \\d+\r\nMaximum heap block: \\d+\r\n"
                                                "Pool free: \\d+\r\nMaximum pool block: \\d+\r\n")));
        EXPECT_TRUE(std::regex_match(shell.run("uptime"), std::regex("Uptime: \\d{2}d \\d{2}h \\d{2}m \\d{2}s")));
        // With 0 the command gives a single report and returns; `run` could not reach a prompt if
        // it kept refreshing.
        const std::string top = shell.run("top 0");
        // One report, without moving the cursor home first.
        EXPECT_EQ(top.find("\033[1;1H"), std::string::npos);
        EXPECT_TRUE(std::regex_search(top, std::regex("^Threads: \\d+, ISR Time: \\d+\\.\\d{2}%, Uptime: "
                                                      "\\d+h\\d+m\\d+s\033\\[0K\r\nHeap: total \\d+, free \\d+, "
                                                      "minimum \\d+, max block \\d+\033\\[0K\r\n")))
            << top;
        EXPECT_NE(top.find("AppID             Name                 State"), std::string::npos);
        // Addresses are pointer-wide.
        EXPECT_TRUE(std::regex_search(top, std::regex("CliShell +\\w+ +\\d+   0x[0-9a-f]{16} "))) << top;
    });
}

TEST(Shell, TabCompletesAndArrowsWalkTheHistory) {
    tavotest::run_hal([] {
        ShellRig shell;
        ASSERT_TRUE(shell.read_until(prompt));
        shell.clear();
        // One command starts with `he`, so Tab completes it at once without a popup. The shell
        // moves to column 4, just past the three characters `>: `, writes the whole word and
        // erases the rest of the row.
        shell.send("he\t");
        ASSERT_TRUE(shell.read_until("\033[4Ghelp\033[0K")) << shell.output();
        // An empty `run` sends just the CR, so it enters whatever already stands on the line, here
        // the completed `help`.
        EXPECT_NE(shell.run("").find("Available commands:"), std::string::npos);

        shell.run("echo one");
        shell.run("echo two");
        shell.run("echo one");
        shell.clear();
        shell.send(esc + "[A");
        ASSERT_TRUE(shell.read_until("\033[1G>: echo one\033[0K")) << shell.output();
        // "echo one" was entered twice and is kept once: the next older line is "echo two".
        shell.send(esc + "[A");
        ASSERT_TRUE(shell.read_until("\033[1G>: echo two\033[0K")) << shell.output();
        // The third step back reaches `help`, which shows that a line finished by Tab is stored as
        // completed and not as the typed `he`.
        shell.send(esc + "[A");
        ASSERT_TRUE(shell.read_until("\033[1G>: help\033[0K")) << shell.output();
        shell.clear();
        shell.send(esc + "[A");  // past the oldest: nothing
        // One Down from `help` has to land on `echo two`; had the extra Up moved the position past
        // the oldest line, Down would show `help` again.
        shell.send(esc + "[B");
        ASSERT_TRUE(shell.read_until("\033[1G>: echo two\033[0K")) << shell.output();
        // The output was cleared before the extra Up, so a redraw of `help` caused by it would be
        // found here.
        EXPECT_EQ(shell.output().find("help"), std::string::npos);
        EXPECT_EQ(shell.run(""), "two\r\n");
    });
}

TEST(Shell, EditsInsideTheLine) {
    struct Case {
        const char* name;
        std::string keys;
        const char* answer;
    };
    // The keys trace to a final line, and `answer` is what its echo prints. In the first case four
    // Lefts on the six characters `eco hi` leave the cursor after `ec`, where `h` makes `echo hi`.
    // The Telnet bytes are split from `echo g` because `\xf0e` would read as one longer hex
    // escape. In the last case 13 bytes are 5 for `echo `, 4 dropped ones, the 3 of ESC O Z and
    // the `h`.
    const Case cases[] = {
        {"insert in the middle", "eco hi" + esc + "[D" + esc + "[D" + esc + "[D" + esc + "[Dh", "hi\r\n"},
        {"backspace", "echo hix\x7f", "hi\r\n"},
        {"Ctrl-W deletes the word", "echo hi there\x17", "hi\r\n"},
        {"Home then typing", "cho a" + esc + "[He", "a\r\n"},
        {"Ctrl+Left then End", "echo b" + esc + "[1;5D" + esc + "[Fc", "bc\r\n"},
        {"Alt+x is not typed", "echo " + esc + "xz", "z\r\n"},
        {"Delete key inserts nothing", "echo d" + esc + "[3~", "d\r\n"},
        {"Shift+Right is no Alt", "echo e" + esc + "[1;2C" + "f", "ef\r\n"},
        {"Telnet negotiation is stripped", "\xff\xfb\x01\xff\xfd\x03\xff\xfa\x18\x01\xff\xf0" "echo g", "g\r\n"},
        {"binary and control bytes are dropped", std::string("echo \x01\x02\x80\xfe\x1bOZh", 13) + "i", "hi\r\n"},
    };
    tavotest::run_hal([&] {
        ShellRig shell;
        ASSERT_TRUE(shell.read_until(prompt));
        // One shell serves the whole table: the CR that ends a case leaves an empty line for the
        // next.
        for(const Case& c : cases) {
            // No gtest trace on a core thread: its per-thread record outlives the test.
            shell.clear();
            shell.send(c.keys + "\r");
            ASSERT_TRUE(shell.read_until(prompt)) << c.name << ": " << shell.output();
            const std::string& out = shell.output();
            // The line break in front and the prompt behind pin the answer at both ends, so a
            // stray character left in by the editor makes the search fail.
            EXPECT_NE(out.find(std::string("\r\n") + c.answer + "\r\n>: "), std::string::npos) << c.name << ": " << out;
        }
        shell.clear();
        shell.send("\x7f");  // Backspace on an empty line rings the bell
        ASSERT_TRUE(shell.read_until("\a"));
    });
}

TEST(Shell, SurvivesHostileInput) {
    tavotest::run_hal([] {
        // The record is made once per process and stays, so it has to exist before the heap is
        // measured; otherwise it would count as memory lost by the shell.
        clitest::ensure_loader_record();
        const size_t heap_before = memmgr_get_free_heap();
        {
            // The inner block destroys the rig before the heap is compared.
            ShellRig shell;
            ASSERT_TRUE(shell.read_until(prompt));
            // A line far past the editor's limit: the rest rings the bell.
            shell.send("echo " + std::string(3000, 'a') + "\r");
            // The 5 bytes of `echo ` and 1019 letters make a line of 1024. The prompt in the
            // searched text ties the match to the answer, since the line's own echo is not
            // followed by one.
            ASSERT_TRUE(shell.read_until(std::string(1019, 'a') + "\r\n" + prompt, 10000));
            EXPECT_EQ(shell.run("echo ok"), "ok\r\n");
            // A terminal that stops reading, then goes away, while a command fills its buffer:
            // the command and the shell end.
            shell.send("top 10\r");
            // Nothing reads the pipe during this delay, which gives the repeating reports time to
            // fill it.
            tavo_delay_ms(300);
            // `hang_up` joins the shell, so coming back from it at all shows that the blocked
            // command gave up.
            shell.hang_up();
        }
        // Compared to the byte: a pipe, thread or command buffer left behind by the shell shows up
        // here.
        EXPECT_EQ(memmgr_get_free_heap(), heap_before);
    });
}

TEST(Shell, PopupOfCandidatesAndGlobalCommandsHideBuiltins) {
    tavotest::run_hal([] {
        // The callback is a plain function pointer, so this lambda can capture nothing. It runs
        // before the shell starts, so `help` is already taken by the registry at the first prompt.
        ShellRig shell([](CliRegistry* registry) {
            cli_registry_add_command(registry, "help", CliCommandFlagDefault,
                                     [](PipeSide*, TavoString*, void*) { tavo_thread_stdout_write("own help\r\n", 10); }, nullptr);
        });
        ASSERT_TRUE(shell.read_until(prompt));
        EXPECT_EQ(shell.run("help"), "own help\r\n");
        // Global commands (sorted) then built-ins, three to a row; the first highlighted.
        shell.clear();
        shell.send("\t");
        ASSERT_TRUE(shell.read_until("\033[0J")) << shell.output();
        // Reverse video marks the highlighted name. `help` stands in the sorted place of a global
        // command, between `free` and `log`, which starts the second row.
        EXPECT_NE(shell.output().find("\n\r\033[7mecho                          \033[0mfree                          "
                                      "help                          \r\nlog"),
                  std::string::npos)
            << shell.output();
        EXPECT_NE(shell.output().find("exit"), std::string::npos);
        // Tab moves right, Enter takes the highlighted name and closes the popup.
        shell.send("\t\r");
        // One Tab moved the highlight from `echo` to `free`. Enter just puts the name on the line;
        // the empty `run` below is what executes it.
        ASSERT_TRUE(shell.read_until("\033[4Gfree\033[0K")) << shell.output();
        EXPECT_NE(shell.run("").find("Free heap size: "), std::string::npos);
        // Arguments are never completed.
        shell.clear();
        shell.send("echo \t");
        ASSERT_TRUE(shell.read_until("\033[31mno completions\033[0m")) << shell.output();
        // `echo ` is still on the line after the failed completion, so typing `x` completes `echo
        // x`. On an empty line the same `x` would be an unknown command.
        EXPECT_EQ(shell.run("x"), "x\r\n");
    });
}

TEST(Shell, LogStreamsUntilCtrlCAndRestoresTheLevel) {
    tavotest::run_hal([] {
        ShellRig shell;
        ASSERT_TRUE(shell.read_until(prompt));
        const TavoLogLevel before = tavo_log_get_level();
        shell.clear();
        shell.send("log debug\r");
        ASSERT_TRUE(shell.read_until("Current log level: debug\r\n")) << shell.output();
        // The log line below must come after this message, when the command is already streaming.
        ASSERT_TRUE(shell.read_until("Press CTRL+C to stop...\r\n"));
        TAVO_LOG_D("LogTest", "seen on the shell");
        ASSERT_TRUE(shell.read_until("[D][LogTest] \033[0mseen on the shell\r\n")) << shell.output();
        shell.send("\x03");
        ASSERT_TRUE(shell.read_until(prompt));
        // The command changed the global level, so Ctrl+C has to put back the value read before it
        // started.
        EXPECT_EQ(tavo_log_get_level(), before);
        EXPECT_NE(shell.run("log ?").find("<log debug> \u2014 debug information"), std::string::npos);
    });
}

// Up walks the history from the newest command; each line shown is checked in turn, and one more
// Up past the oldest shows nothing.
void expect_history(ShellRig& shell, const std::vector<std::string>& newest_first, const char* name) {
    // Cleared once for the whole walk, which is enough because the expected lines in a list differ
    // from one another.
    shell.clear();
    for(const std::string& line : newest_first) {
        shell.send(esc + "[A");
        ASSERT_TRUE(shell.read_until("\033[1G>: " + line + "\033[0K")) << name << ": " << shell.output();
    }
    // Without this the redraws of the walk would satisfy the search for `\033[1G` below.
    shell.clear();
    shell.send(esc + "[A");
    // Waiting for something that must not come uses up the full time, so the wait is kept to 100
    // ms.
    EXPECT_FALSE(shell.read_until("\033[1G", 100)) << name << ": " << shell.output();
    // Ctrl+C drops the recalled line and brings a fresh prompt, so the walk does not enter a
    // command.
    shell.send("\x03");
    ASSERT_TRUE(shell.read_until(prompt));
}

TEST(Shell, EditingARecalledLineLeavesTheHistoryLineAsItWas) {
    struct Case {
        const char* name;
        std::string edit;  // keys typed on "echo one", recalled with two Ups
        const char* answer;
        std::vector<std::string> history;  // newest first, after the edited line was entered
    };
    // History starts as `echo two`, `echo one`, newest first. An edit that gives a new line adds a
    // third entry and keeps `echo one` as it was. Two Lefts put the cursor after `echo o`, so `X`
    // gives `echo oXne`. In the last case the edit produces a line that is already stored, so that
    // entry moves to the front and the list stays at two.
    const Case cases[] = {
        {"entered unchanged, it moves to the newest", "", "one", {"echo one", "echo two"}},
        {"backspace and a letter", "\x7fx", "onx", {"echo onx", "echo two", "echo one"}},
        {"a letter inside the line", esc + "[D" + esc + "[DX", "oXne", {"echo oXne", "echo two", "echo one"}},
        {"Ctrl-W and a word", "\x17" "three", "three", {"echo three", "echo two", "echo one"}},
        {"edited into an older command, that one moves", "\x17" "two", "two", {"echo two", "echo one"}},
    };
    tavotest::run_hal([&] {
        for(const Case& c : cases) {
            // A new shell for each case starts with an empty history, so lines from the previous
            // case cannot appear in the walk.
            ShellRig shell;
            ASSERT_TRUE(shell.read_until(prompt));
            shell.run("echo one");
            shell.run("echo two");
            shell.clear();
            shell.send(esc + "[A" + esc + "[A");
            ASSERT_TRUE(shell.read_until("\033[1G>: echo one\033[0K")) << c.name << ": " << shell.output();
            shell.clear();
            shell.send(c.edit + "\r");
            ASSERT_TRUE(shell.read_until(prompt)) << c.name << ": " << shell.output();
            // The first break after the answer is from `echo`, the second opens the prompt.
            EXPECT_NE(shell.output().find(std::string("\r\n") + c.answer + "\r\n\r\n>: "), std::string::npos)
                << c.name << ": " << shell.output();
            expect_history(shell, c.history, c.name);
        }
    });
}

TEST(Shell, PopupArrowsWalkTheGridAndHistoryKeepsNine) {
    tavotest::run_hal([] {
        ShellRig shell([](CliRegistry* registry) {
            for(const char* name : {"pa", "pb", "pc", "pd", "pe"}) {
                cli_registry_add_command(registry, name, CliCommandFlagDefault, cli_command_echo_stand_in, nullptr);
            }
        });
        ASSERT_TRUE(shell.read_until(prompt));
        shell.send("p\t");
        ASSERT_TRUE(shell.read_until("\033[7mpa")) << shell.output();
        // Five candidates: column 0 holds pa and pd, column 1 pb and pe, column 2 pc.
        struct Step {
            const char* keys;
            const char* highlighted;
        };
        // Starting on `pa`, Down goes to `pd`, and Down from the bottom of a column goes on to the
        // top of the next, `pb`. Left gives `pa`, and Up from the very first cell wraps round to
        // the last column, where `pc` stands alone.
        const Step steps[] = {{"[B", "pd"}, {"[B", "pb"}, {"[D", "pa"}, {"[A", "pc"}};
        for(const Step& step : steps) {
            shell.clear();
            shell.send(esc + step.keys);
            ASSERT_TRUE(shell.read_until(std::string("\033[7m") + step.highlighted)) << step.keys << ": " << shell.output();
        }
        shell.send("\r");
        ASSERT_TRUE(shell.read_until("\033[4Gpc\033[0K")) << shell.output();
        // Drops `pc` without entering it, so it takes no place in the history counted below.
        shell.send("\x03");
        ASSERT_TRUE(shell.read_until(prompt));

        // Ten different lines for nine places: `echo 0` is pushed out and `echo 1` becomes the
        // oldest.
        for(int i = 0; i < 10; i++) shell.run("echo " + std::to_string(i));
        shell.clear();
        // Nine Ups go from `echo 9` to `echo 1`; the tenth finds nothing older.
        for(int i = 0; i < 10; i++) shell.send(esc + "[A");
        ASSERT_TRUE(shell.read_until("\033[1G>: echo 1\033[0K")) << shell.output();
        shell.send(esc + "[A");
        EXPECT_FALSE(shell.read_until("echo 0", 100)) << shell.output();
    });
}

void expect_keys_end_the_shell(const char* keys) {
    tavotest::run_hal([&] {
        ShellRig shell;
        ASSERT_TRUE(shell.read_until(prompt));
        shell.send(keys);
        // No hang-up from this side: the join returns because the keys alone made the shell thread
        // finish.
        shell.join();
        // The shell's end has gone by now, which the test's end reports as a broken pipe.
        EXPECT_EQ(pipe_state(shell.terminal()), PipeStateBroken);
    });
}

TEST(Shell, ExitEndsTheShell) {
    expect_keys_end_the_shell("exit\r");
}

// On an empty line Ctrl+D acts at once, without a CR.
TEST(Shell, CtrlDEndsTheShell) {
    expect_keys_end_the_shell("\x04");
}

}  // namespace
