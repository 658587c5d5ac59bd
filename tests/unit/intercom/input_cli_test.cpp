// The shell command `input` in a shell on a test pipe, with keys from the coprocessor model.
#include <gtest/gtest.h>

#include "input.h"
#include "input_cli.h"
#include "link_fixture.hpp"
#include "shell_rig.hpp"
#include "tavo_kernel.h"
#include "tavo_pubsub.h"
#include "tavo_record.h"

namespace {

constexpr const char* kUsage =
    "Usage: input <command>\r\nCommands:\r\n\tdump - Dumps incoming input events\r\n\tsend <key> <type> - Inject input\r\n";

void add_input(CliRegistry* registry) {
    cli_registry_add_command_ex(registry, "input", CliCommandFlagDefault, input_cli_command, nullptr, 2048);
}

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
        ASSERT_TRUE(rig.read_until("key: InputKeyOk type: InputTypeRelease\r\n"));
        const std::string& out = rig.output();
        const size_t press = out.find("key: InputKeyOk type: InputTypePress\r\n");
        const size_t shortpress = out.find("key: InputKeyOk type: InputTypeShort\r\n");
        ASSERT_NE(press, std::string::npos);
        ASSERT_NE(shortpress, std::string::npos);
        EXPECT_LT(press, shortpress);
        rig.send("\x03");
        EXPECT_TRUE(rig.read_until(clitest::prompt));
    });
}

// The dump's subscriber never waits on its shell: keys go on while the terminal reads nothing.
TEST(InputCommand, DumpToATerminalThatStopsReadingNeverHoldsUpTheKeys) {
    run_shell([](clitest::ShellRig& rig) {
        static int releases = 0;
        TavoPubSub* events = static_cast<TavoPubSub*>(tavo_record_open(RECORD_INPUT_EVENTS));
        TavoPubSubSubscription* sub = tavo_pubsub_subscribe(
            events,
            [](const void* m, void*) {
                if(static_cast<const InputEvent*>(m)->type == InputTypeRelease) releases++;
            },
            nullptr);
        rig.send("input dump\r");
        tavo_delay_ms(50);
        for(int i = 0; i < 30; i++) {
            ASSERT_EQ(linktest::radio("key back tap"), "ok");
            tavo_delay_ms(150);
        }
        EXPECT_EQ(releases, 30);
        tavo_pubsub_unsubscribe(events, sub);
    });
}

TEST(InputCommand, SendPublishesExactlyOneEventWithSequenceZero) {
    run_shell([](clitest::ShellRig& rig) {
        static std::vector<InputEvent> seen;
        TavoPubSub* events = static_cast<TavoPubSub*>(tavo_record_open(RECORD_INPUT_EVENTS));
        TavoPubSubSubscription* sub = tavo_pubsub_subscribe(
            events, [](const void* m, void*) { seen.push_back(*static_cast<const InputEvent*>(m)); }, nullptr);
        EXPECT_EQ(rig.run("input send InputKeyOk InputTypeLong"), "");
        tavo_delay_ms(50);
        ASSERT_EQ(seen.size(), 1U);
        EXPECT_EQ(seen[0].key, InputKeyOk);
        EXPECT_EQ(seen[0].type, InputTypeLong);
        EXPECT_EQ(seen[0].sequence_number, 0U);
        tavo_pubsub_unsubscribe(events, sub);
    });
}

TEST(InputCommand, MissingOrUnknownWordsPrintTheUsage) {
    run_shell([](clitest::ShellRig& rig) {
        for(const char* line : {"input", "input jump", "input send InputKeyOk", "input send InputKeyUp InputTypeHold",
                                "input send inputkeyok InputTypeLong"}) {
            EXPECT_EQ(rig.run(line), kUsage) << line << " output: " << rig.output();
        }
    });
}

}  // namespace
