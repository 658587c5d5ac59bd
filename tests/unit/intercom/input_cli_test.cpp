// The shell command `input` in a shell on a test pipe, with keys from the coprocessor model.
#include <gtest/gtest.h>

#include "input.h"
#include "input_cli.h"
#include "key_events.hpp"
#include "link_fixture.hpp"
#include "shell_rig.hpp"
#include "tavo_kernel.h"
#include "tavo_pubsub.h"
#include "tavo_record.h"

namespace {

// Compared whole with what a command printed, so each tab and \r\n counts.
constexpr const char* kUsage =
    "Usage: input <command>\r\nCommands:\r\n\tdump - Dumps incoming input events\r\n\tsend <key> <type> - Inject input\r\n";

void add_input(CliRegistry* registry) {
    cli_registry_add_command_ex(registry, "input", CliCommandFlagDefault, input_cli_command, nullptr, 2048);
}

// Starts the shell only on a synced link, and hands it to body after the first prompt, when it is
// ready to take a line.
void run_shell(const std::function<void(clitest::ShellRig&)>& body) {
    linktest::run(
        [&body] {
            ASSERT_TRUE(linktest::wait_synced(3000));
            tavo_delay_ms(200);
            clitest::ShellRig rig(add_input);
            ASSERT_TRUE(rig.read_until(clitest::prompt));  // the greeting
            body(rig);
        },
        {.input = true});
}

TEST(InputCommand, DumpPrintsKeyEventsUntilCtrlC) {
    run_shell([](clitest::ShellRig& rig) {
        rig.send("input dump\r");
        ASSERT_TRUE(rig.read_until("Press CTRL+C to stop\r\n"));
        ASSERT_EQ(linktest::radio("key ok tap"), "ok");
        // Release is the last event of a tap, so once it is printed the press and short lines are
        // already in the output and need no wait of their own.
        ASSERT_TRUE(rig.read_until("key: InputKeyOk type: InputTypeRelease\r\n"));
        const std::string& out = rig.output();
        const size_t press = out.find("key: InputKeyOk type: InputTypePress\r\n");
        const size_t shortpress = out.find("key: InputKeyOk type: InputTypeShort\r\n");
        ASSERT_NE(press, std::string::npos);
        ASSERT_NE(shortpress, std::string::npos);
        EXPECT_LT(press, shortpress);
        // Byte 3 is what a terminal sends for Ctrl+C; the prompt coming back shows that the
        // command returned.
        rig.send("\x03");
        EXPECT_TRUE(rig.read_until(clitest::prompt));
    });
}

// The dump's subscriber never waits on its shell: keys go on while the terminal reads nothing.
TEST(InputCommand, DumpToATerminalThatStopsReadingNeverHoldsUpTheKeys) {
    run_shell([](clitest::ShellRig& rig) {
        linktest::Events events;
        rig.send("input dump\r");
        // Lets the command subscribe before the first key.
        tavo_delay_ms(50);
        // A tap lasts 100 ms, so at 150 ms apart each one ends before the next. Its three lines
        // take 40, 40 and 42 bytes, so 30 taps make 3660 bytes of dump that nobody reads.
        for(int i = 0; i < 30; i++) {
            ASSERT_EQ(linktest::radio("key back tap"), "ok");
            tavo_delay_ms(150);
        }
        EXPECT_EQ(events.count(InputTypeRelease), 30U);
    });
}

TEST(InputCommand, SendPublishesExactlyOneEventWithSequenceZero) {
    run_shell([](clitest::ShellRig& rig) {
        // Subscribed after the greeting, so the switch position that the coprocessor sends after
        // the sync is not among the events counted here.
        linktest::Events events;
        EXPECT_EQ(rig.run("input send InputKeyOk InputTypeLong"), "");
        tavo_delay_ms(50);
        ASSERT_EQ(events.seen.size(), 1U);
        EXPECT_EQ(events.seen[0].event.key, InputKeyOk);
        EXPECT_EQ(events.seen[0].event.type, InputTypeLong);
        // Presses from the coprocessor are numbered from 1, so 0 tells an injected event from a
        // real one.
        EXPECT_EQ(events.seen[0].event.sequence_number, 0U);
    });
}

TEST(InputCommand, MissingOrUnknownWordsPrintTheUsage) {
    run_shell([](clitest::ShellRig& rig) {
        // In turn: no subcommand, an unknown one, no type, an unknown type, and a key in the wrong
        // case, which shows that names have to match exactly.
        for(const char* line : {"input", "input jump", "input send InputKeyOk", "input send InputKeyUp InputTypeHold",
                                "input send inputkeyok InputTypeLong"}) {
            EXPECT_EQ(rig.run(line), kUsage) << line << " output: " << rig.output();
        }
    });
}

}  // namespace
