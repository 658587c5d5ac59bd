// The device commands in a shell on a test pipe, the global registry published as "cli", with
// the shell bridge and the status lights talking to the coprocessor model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_intercom.h"
#include "cli_k31.h"
#include "link_fixture.hpp"
#include "memmgr.h"
#include "shell_rig.hpp"
#include "tavo_hal_info.h"
#include "tavo_hal_nvm.h"
#include "tavo_hal_resources.h"
#include "tavo_kernel.h"
#include "tavo_record.h"

namespace {

// Runs as the rig's callback, so the registry is filled and published before the shell starts.
// `run_shell` takes the record down again.
void publish_registry(CliRegistry* registry) {
    cli_commands_init(registry);
    tavo_record_create(RECORD_CLI, registry);
    cli_command_update_debug_mode();
}

// Brings up the link, the lights and the bridge, then a shell with the published registry, and
// hands the rig to `body`. A fatal assertion inside `body` returns from `body` alone, so the
// record is still destroyed. That happens before the rig goes out of scope, while the registry is
// alive.
void run_shell(const std::function<void(clitest::ShellRig&)>& body) {
    linktest::run(
        [&body] {
            // The commands talk over the link, so no shell is started until it has synchronised.
            ASSERT_TRUE(linktest::wait_synced(3000));
            tavo_delay_ms(200);
            clitest::ShellRig rig(publish_registry);
            ASSERT_TRUE(rig.read_until(clitest::prompt));  // the greeting
            tavo_delay_ms(100);                             // the bridge service has the registry
            body(rig);
            tavo_record_destroy(RECORD_CLI);
        },
        {.status_lights = true, .cli_intercom = true});
}

void enable_debug(clitest::ShellRig& rig) {
    ASSERT_EQ(rig.run("sysctl debug 1"), "Debug enabled.");
}

// Splits at CR LF. Empty lines are kept, and text after the last break is dropped: `a\r\n\r\nb`
// gives `a` and an empty string.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for(size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// Builds the expected lines from the same source the command reports, so the test holds on a
// device with other values. The key is padded to 30 columns. The callback can capture nothing, so
// the vector reaches it through `context`.
std::vector<std::string> device_fact_lines() {
    std::vector<std::string> lines;
    tavo_hal_info_get(
        [](const char* key, const char* value, bool, void* context) {
            char line[256];
            snprintf(line, sizeof line, "%-30s: %s", key, value);
            static_cast<std::vector<std::string>*>(context)->push_back(line);
        },
        '_', &lines);
    return lines;
}

// Same form as the facts: the key padded to 30 columns, then the value.
constexpr const char* kStatusOk = "sl_intercom_status            : ok";
constexpr const char* kStatusError = "sl_intercom_status            : error";

TEST(DeviceInfo, TwelveFactsThenTheCoprocessorsLinesThenOk) {
    run_shell([](clitest::ShellRig& rig) {
        const std::vector<std::string> lines = lines_of(rig.run("device_info"));
        const std::vector<std::string> facts = device_fact_lines();
        ASSERT_EQ(facts.size(), 12U);
        // 19 lines: the facts at 0 to 11, the coprocessor's at 12 to 17 and the status at 18.
        ASSERT_EQ(lines.size(), 12U + 6U + 1U) << rig.output();
        for(size_t i = 0; i < 12; i++) EXPECT_EQ(lines[i], facts[i]);
        EXPECT_EQ(lines[12], "Device      : SiWG917 radio coprocessor (simulated)");
        // `rfind` with position 0 tests for a prefix; the count itself varies and is left open.
        EXPECT_EQ(lines[17].rfind("Boots       : ", 0), 0U);
        EXPECT_EQ(lines[18], kStatusOk);
        // `shell=0` shows that the session opened for this one command was closed again.
        EXPECT_NE(linktest::radio("radio status").find("shell=0"), std::string::npos);
    });
}

TEST(DeviceInfo, SilentCoprocessorOrATakenBridgeGivesErrorAndTheShellGoesOn) {
    run_shell([](clitest::ShellRig& rig) {
        // Another session holds the bridge.
        CliIntercom* bridge = static_cast<CliIntercom*>(tavo_record_open(RECORD_CLI_INTERCOM));
        // The test keeps one side and gives the other to the bridge, which stays taken until the
        // kept side is freed.
        PipeSideBundle other = pipe_alloc(256, 1);
        ASSERT_EQ(cli_intercom_spawn(bridge, other.bobs_side), CliIntercomSpawnStatusOk);
        std::vector<std::string> lines = lines_of(rig.run("device_info"));
        // The device's own 12 facts are still printed; just the coprocessor's part is replaced by
        // the error line.
        ASSERT_EQ(lines.size(), 13U) << rig.output();
        EXPECT_EQ(lines[12], kStatusError);
        // The order matters: freeing this side ends the session, the join waits until the bridge
        // has let go of the other side, and then that one may be freed too.
        pipe_free(other.alices_side);
        cli_intercom_join(bridge);
        pipe_free(other.bobs_side);

        ASSERT_EQ(linktest::radio("radio silent"), "ok");
        rig.clear();
        // Sent by hand and not through `run`, so that the wait for a coprocessor that does not
        // answer can be 10 seconds.
        rig.send("device_info\r");
        ASSERT_TRUE(rig.read_until(kStatusError, 10000)) << rig.output();
        EXPECT_TRUE(rig.read_until(clitest::prompt));
        ASSERT_EQ(linktest::radio("radio live"), "ok");
    });
}

TEST(SlCli, ReachesTheCoprocessorsPromptAndExitReturnsToTheShell) {
    run_shell([](clitest::ShellRig& rig) {
        rig.send("sl_cli\r");
        // The coprocessor's prompt has `917` between the line break and `>`, so a search for the
        // shell's own prompt does not match it.
        ASSERT_TRUE(rig.read_until("\r\n917>: ")) << rig.output();
        // The same word now goes to the coprocessor, which answers with its own lines.
        rig.send("device_info\r");
        ASSERT_TRUE(rig.read_until("Boots")) << rig.output();
        ASSERT_TRUE(rig.read_until("\r\n917>: "));
        // What follows has to be the shell's prompt after `exit`, not anything shown before it.
        rig.clear();
        rig.send("exit\r");
        ASSERT_TRUE(rig.read_until(clitest::prompt)) << rig.output();
        EXPECT_EQ(rig.run("echo back"), "back\r\n");
    });
}

TEST(SlCli, AClosedTerminalEndsTheCoprocessorsSession) {
    run_shell([](clitest::ShellRig& rig) {
        rig.send("sl_cli\r");
        ASSERT_TRUE(rig.read_until("\r\n917>: ")) << rig.output();
        EXPECT_NE(linktest::radio("radio status").find("shell=1"), std::string::npos);
        // Takes the terminal away in the middle of a session. The shell has been joined when this
        // returns; the pause after it gives the coprocessor time to learn of the close.
        rig.hang_up();
        tavo_delay_ms(100);
        EXPECT_NE(linktest::radio("radio status").find("shell=0"), std::string::npos);
    });
}

TEST(SlCli, SilentCoprocessorEndsTheCommandWithError) {
    run_shell([](clitest::ShellRig& rig) {
        ASSERT_EQ(linktest::radio("radio silent"), "ok");
        rig.send("sl_cli\r");
        ASSERT_TRUE(rig.read_until("error\r\n", 10000)) << rig.output();
        EXPECT_TRUE(rig.read_until(clitest::prompt));
        ASSERT_EQ(linktest::radio("radio live"), "ok");
    });
}

// With the link's flow control held, no session comes up: both commands end with "error", and
// the bridge holds no pipe afterwards.
TEST(SlCli, ALinkThatTakesNothingLeavesTheBridgeFree) {
    run_shell([](clitest::ShellRig& rig) {
        ASSERT_EQ(linktest::radio("radio fault cts-held"), "ok");
        tavo_delay_ms(50);
        EXPECT_EQ(rig.run("sl_cli"), "error\r\n");
        EXPECT_EQ(lines_of(rig.run("device_info")).back(), kStatusError);
        CliIntercom* bridge = static_cast<CliIntercom*>(tavo_record_open(RECORD_CLI_INTERCOM));
        PipeSideBundle pipe = pipe_alloc(64, 1);
        // A second attempt with the same side times out just like the first and is not turned away
        // as busy, which shows that the bridge kept nothing from the failed one.
        EXPECT_EQ(cli_intercom_spawn(bridge, pipe.bobs_side), CliIntercomSpawnStatusTimeout);
        EXPECT_EQ(cli_intercom_spawn(bridge, pipe.bobs_side), CliIntercomSpawnStatusTimeout);
        // No session was started, so there is nothing to join and the test frees both sides
        // itself.
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

// A session that is open when the link stops taking anything ends with "error" instead of
// holding the bridge; every later command is answered and leaves nothing behind.
TEST(SlCli, AnOpenSessionOnALinkThatTakesNothingEndsWithError) {
    run_shell([](clitest::ShellRig& rig) {
        // A first run before the measurement, so that whatever it leaves allocated is not counted
        // as lost later.
        EXPECT_EQ(lines_of(rig.run("device_info")).back(), kStatusOk);
        const size_t free_before = memmgr_get_free_heap();
        rig.send("sl_cli\r");
        ASSERT_TRUE(rig.read_until("\r\n917>: ")) << rig.output();
        // The fault comes after the coprocessor's prompt, so the session is already open when the
        // link stops.
        ASSERT_EQ(linktest::radio("radio fault cts-held"), "ok");
        rig.clear();
        // These words are typed into the stuck session, not into the shell; the command has to
        // notice that they cannot be delivered and give up.
        rig.send("device_info\r");
        tavo_delay_ms(500);
        rig.send("help\r");
        ASSERT_TRUE(rig.read_until("error\r\n", 10000)) << rig.output();
        ASSERT_TRUE(rig.read_until(clitest::prompt));
        // Repeated, so that a loss in each failed command adds up and crosses the limit below.
        for(int i = 0; i < 6; i++) EXPECT_EQ(lines_of(rig.run("device_info")).back(), kStatusError);
        // A command left waiting would hold its session (kilobytes); a few bytes of the shell's
        // and the link's own state may stay.
        EXPECT_LT(free_before - memmgr_get_free_heap(), 1024U);
    });
}

constexpr const char* kSysctlUsage =
    "Usage:\r\nsysctl <cmd>\r\nCmd list:\r\n\tdebug - enables or disables debug mode\r\n";
// Kept apart from the usage because it is appended just while the debug flag is set.
constexpr const char* kBkpLine = "\tstorage_bkp_unlock - locks or unlocks backup storage\r\n";

TEST(Sysctl, DebugFlagAddsAndRemovesTheFactoryCommands) {
    run_shell([](clitest::ShellRig& rig) {
        EXPECT_EQ(rig.run("sysctl"), kSysctlUsage);
        // Without the flag a known subcommand is answered like a missing one.
        EXPECT_EQ(rig.run("sysctl storage_bkp_unlock 1"), kSysctlUsage);
        std::string help = rig.run("help");
        for(const char* name : {"gpio", "factory_reset", "otp"}) EXPECT_EQ(help.find(name), std::string::npos) << name;
        EXPECT_NE(help.find("device_info"), std::string::npos);
        EXPECT_NE(help.find("storage"), std::string::npos);

        enable_debug(rig);
        // The command has to change the stored flag as well as the list of commands in the running
        // shell.
        EXPECT_TRUE(tavo_hal_nvm_is_flag_set(TavoHalNvmFlagDebug));
        EXPECT_EQ(rig.run("sysctl"), std::string(kSysctlUsage) + kBkpLine);
        help = rig.run("help");
        for(const char* name : {"gpio", "factory_reset", "otp"}) EXPECT_NE(help.find(name), std::string::npos) << name;

        // Switching off takes effect in the same shell too, without a restart.
        EXPECT_EQ(rig.run("sysctl debug 0"), "Debug disabled.");
        EXPECT_FALSE(tavo_hal_nvm_is_flag_set(TavoHalNvmFlagDebug));
        help = rig.run("help");
        EXPECT_EQ(help.find("factory_reset"), std::string::npos);
    });
}

TEST(Sysctl, DebugTakesOnlyAWholeOneOrZero) {
    run_shell([](clitest::ShellRig& rig) {
        // The empty word leaves a line that ends in a blank, and the message then ends after `--
        // `.
        for(const char* word : {"1x", "2", "-1", ""}) {
            EXPECT_EQ(rig.run(std::string("sysctl debug ") + word),
                      std::string("sysctl debug: illegal option -- ") + word + "\r\nusage: sysctl debug <1|0>")
                << word;
            // Checked after each word, since a parser that stops at the first digit would take
            // `1x` for 1 and set the flag.
            EXPECT_FALSE(tavo_hal_nvm_is_flag_set(TavoHalNvmFlagDebug));
        }
    });
}

TEST(StatusLights, SendsTheColourAsBlueGreenRedOrPrintsTheUsage) {
    run_shell([](clitest::ShellRig& rig) {
        EXPECT_EQ(rig.run("status_lights 255 0 0"), "");
        EXPECT_EQ(rig.run("status_lights 1 2 3"), "");
        tavo_delay_ms(200);
        // After a leading `01` the bytes are blue, green, red: 255 0 0 gives `00 00 ff` and 1 2 3
        // gives `03 02 01`.
        EXPECT_EQ(linktest::radio("lights"), "ok 010000ff 01030201");
        // Above the range, one value short, letters after the digits, below the range, and no
        // values at all.
        for(const char* line : {"status_lights 256 0 0", "status_lights 0 0", "status_lights 12abc 0 0",
                                "status_lights -1 0 0", "status_lights"}) {
            EXPECT_EQ(rig.run(line), "Usage:\r\nstatus_lights <0-255> <0-255> <0-255>\r\n") << line;
        }
        tavo_delay_ms(200);
        // The same two entries as before: none of the refused lines sent a colour.
        EXPECT_EQ(linktest::radio("lights"), "ok 010000ff 01030201");
    });
}

constexpr const char* kGpioUsage =
    "Usage:\r\ngpio <pin_name> <0|1>\t - Set gpio value\r\nPins: en_back_disp, en_front_disp, en_audio\r\n";

TEST(Gpio, DrivesTheNamedPinThroughItsSetResetRegister) {
    run_shell([](clitest::ShellRig& rig) {
        enable_debug(rig);
        const uint32_t mask = gpio_audio_en.pin;
        EXPECT_EQ(rig.run("gpio en_audio 1"), "Pin en_audio => 1");
        // The effect is read from the output data register, masked to the one pin because the port
        // has others.
        EXPECT_EQ(static_cast<uint32_t>(gpio_audio_en.port->ODR) & mask, mask);
        EXPECT_EQ(rig.run("gpio en_audio 0"), "Pin en_audio => 0");
        EXPECT_EQ(static_cast<uint32_t>(gpio_audio_en.port->ODR) & mask, 0U);
        // Names are compared with their case, and the value has to be exactly 0 or 1.
        for(const char* line : {"gpio", "gpio en_audio", "gpio en_audio -1", "gpio en_audio 2", "gpio en_audio 1x",
                                "gpio en_Audio 1", "gpio speaker 1"}) {
            EXPECT_EQ(rig.run(line), kGpioUsage) << line;
        }
        // The pin was left at 0, and some refused lines ask for 1, so a line that acted before it
        // was refused would show here.
        EXPECT_EQ(static_cast<uint32_t>(gpio_audio_en.port->ODR) & mask, 0U);
    });
}

// The expected dump: 128 bytes, 16 to a row, each followed by a space, also at the end of the row.
// Bytes past `first_bytes` show as FF, the unwritten state.
std::string otp_dump_text(const std::string& first_bytes) {
    std::string text;
    for(size_t i = 0; i < 128; i++) {
        char byte[4];
        // The cast to `uint8_t` matters for bytes from 0x80 up, which a signed char would widen to
        // eight digits. Two digits, the space and the terminator fill the four bytes.
        snprintf(byte, sizeof byte, "%02X ", i < first_bytes.size() ? static_cast<uint8_t>(first_bytes[i]) : 0xFF);
        text += byte;
        if(i % 16 == 15) text += "\r\n";
    }
    return text;
}

// Sends the command line, waits for its y/n question and types `keys`; what came after.
std::string answer(clitest::ShellRig& rig, const std::string& line, const std::string& keys) {
    rig.send(line + "\r");
    EXPECT_TRUE(rig.read_until("Are you sure? y/n\r\n")) << rig.output();
    // Drops the line's echo and the question, so the returned text starts with the reaction to the
    // keys.
    rig.clear();
    // No CR follows: the question takes single keys.
    rig.send(keys);
    EXPECT_TRUE(rig.read_until(clitest::prompt)) << rig.output();
    return rig.output();
}

TEST(Otp, ProgramAfterYesWritesTheRegionOnce) {
    run_shell([](clitest::ShellRig& rig) {
        enable_debug(rig);
        EXPECT_EQ(rig.run("otp dump OTP2"), otp_dump_text(""));
        // The last byte, FF, equals the unwritten state, so the dump below expects just `0A 1B` in
        // front of the FFs.
        EXPECT_EQ(answer(rig, "otp program OTP2 0A1BFF", "y"),
                  std::string("Programming OTP...\r\nDone\r\n") + clitest::prompt);
        EXPECT_EQ(rig.run("otp dump OTP2"), otp_dump_text("\x0A\x1B"));
        // The other region has to stay blank, which shows that the name chose the right address.
        EXPECT_EQ(rig.run("otp dump OTP1"), otp_dump_text(""));
        // The same quad word a second time is refused by the flash.
        EXPECT_NE(answer(rig, "otp program OTP2 00", "Y").find("Programming error\r\n"), std::string::npos);
    });
}

TEST(Otp, BadRegionOrDataPrintsTheUsageAndOtherKeysThenNoCancel) {
    run_shell([](clitest::ShellRig& rig) {
        enable_debug(rig);
        const std::string program_usage = "Usage:\r\notp program <OTP1/OTP2/OTP3/OTP4>";
        // An odd number of digits, lower-case hex, letters that are not hex, no data, a region
        // that does not exist, a region name in lower case, and 258 digits, which are 129 bytes
        // and one more than the region holds.
        for(const std::string& line : std::vector<std::string>{"otp program OTP1 ABC", "otp program OTP1 0a", "otp program OTP1 GG",
                                      "otp program OTP1", "otp program OTP5 00", "otp program otp1 00",
                                      "otp program OTP1 " + std::string(258, 'A')}) {
            EXPECT_EQ(rig.run(line).rfind(program_usage, 0), 0U) << line;
        }
        EXPECT_EQ(rig.run("otp dump OTP9"), "Usage:\r\notp dump <OTP1/OTP2/OTP3/OTP4>\r\n");
        EXPECT_EQ(rig.run("otp"), "Usage:\r\notp <cmd>\r\nCmd list:\r\n\tdump - dump OTP content\r\n"
                                  "\tprogram - program OTP\r\n");
        // 256 digits are 128 bytes, exactly the region, so this line is accepted as far as the
        // question.
        EXPECT_EQ(answer(rig, "otp program OTP3 " + std::string(256, 'A'), "xn"),
                  std::string("\r\nCancelled.") + clitest::prompt);
        // Nothing was written before the answer: after `n` the region is still blank.
        EXPECT_EQ(rig.run("otp dump OTP3"), otp_dump_text(""));
    });
}

TEST(FactoryReset, OtherKeysAreIgnoredAndNoCancels) {
    run_shell([](clitest::ShellRig& rig) {
        enable_debug(rig);
        rig.send("factory_reset\r");
        EXPECT_TRUE(rig.read_until("Warning! This will wipe all the data from the device! Are you sure? y/n\r\n"));
        rig.clear();
        rig.send("x");
        // Gives a wrong reaction to `x` time to arrive; the output must still be empty after it.
        tavo_delay_ms(50);
        EXPECT_EQ(rig.output(), "");
        rig.send("Q\x01n");
        ASSERT_TRUE(rig.read_until(clitest::prompt));
        // The whole output since the clear is compared, so the ignored keys may not even be
        // echoed.
        EXPECT_EQ(rig.output(), std::string("\r\nCancelled.") + clitest::prompt);
        // The flag set at the start has survived, a sign that nothing was wiped.
        EXPECT_TRUE(tavo_hal_nvm_is_flag_set(TavoHalNvmFlagDebug));
    });
}

}  // namespace
