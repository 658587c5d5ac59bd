// The radio tests' command bridge: the counter lines it takes, and a session that cannot be had
// or ends under it, which must fail the commands at once instead of blocking or crashing.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "ble_per_test.h"
#include "cli_intercom.h"
#include "link_fixture.hpp"
#include "radio_test_cli.h"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "wifi_per_test.h"

namespace {

// One row: a line for the parser, whether it must be taken, and the counters expected afterwards
// when the row starts from kBefore.
struct ParseCase {
    const char* line;
    bool taken;
    RadioTestCliStats after;  // from {start_app 1, tx_dones 10, crc_fail 2, crc_pass 3, rssi -40}
};

// The slots hold different values, so a number written to the wrong counter shows up. With rssi at
// -40, replacing and adding differ too: a reading of -55 must leave -55, not -95.
constexpr RadioTestCliStats kBefore = {{1, 10, 2, 3, -40}};

// Taken means the key was recognised, not that a counter moved: "x tx_dones: abc" is taken and
// leaves 10. In the saturating row 10 + 2147483647 would overflow, so it stops at INT32_MAX, while
// 2 + -2147483648 still fits and is stored exactly.
const ParseCase kParseCases[] = {
    {"917>: tx_dones: 25", true, {{1, 35, 2, 3, -40}}},
    {"ble_per rssi: -55", true, {{1, 10, 2, 3, -55}}},
    {"x start_app: 1", true, {{2, 10, 2, 3, -40}}},
    {"x crc_fail_cnt: 5", true, {{1, 10, 7, 3, -40}}},
    {"x crc_pass_cnt:\t 4 more", true, {{1, 10, 2, 7, -40}}},
    {"x\ttx_dones: 25", false, {{1, 10, 2, 3, -40}}},          // the first word ends at a space only
    {"tx_dones: 25", false, {{1, 10, 2, 3, -40}}},             // its first word is the key itself
    {"tx_dones:", true, {{1, 10, 2, 3, -40}}},                 // kept whole: the key, no number
    {"x tx_dones:", true, {{1, 10, 2, 3, -40}}},               // a missing number counts as 0
    {"x tx_dones: abc", true, {{1, 10, 2, 3, -40}}},
    {"x rssi: 99999999999", true, {{1, 10, 2, 3, 0}}},         // out of range counts as 0
    {"x tx_dones: 2147483647", true, {{1, INT32_MAX, 2, 3, -40}}},  // sums saturate
    {"x crc_fail_cnt: -2147483648", true, {{1, 10, INT32_MIN + 2, 3, -40}}},
    {"x TX_DONES: 5", false, {{1, 10, 2, 3, -40}}},
    {"x tx_dones 5", false, {{1, 10, 2, 3, -40}}},
    {"", false, {{1, 10, 2, 3, -40}}},
    {"x ", false, {{1, 10, 2, 3, -40}}},
    {"x \xff\x01 tx_dones: 5", false, {{1, 10, 2, 3, -40}}},
};

TEST(RadioTestCli, ParseDropsTheFirstWordAddsCountersAndReplacesRssi) {
    for(const ParseCase& c : kParseCases) {
        // A fresh copy per row keeps sums from carrying over into the next one.
        RadioTestCliStats stats = kBefore;
        EXPECT_EQ(radio_test_cli_parse_msg(c.line, &stats), c.taken) << c.line;
        // Compared for refused lines as well, which must leave the counters untouched.
        for(int i = 0; i < RadioTestCliStatsCount; i++) EXPECT_EQ(stats.value[i], c.after.value[i]) << c.line;
    }
}

TEST(RadioTestCli, SettingsBlocksEndWithTheModesStartLine) {
    char text[192];
    // The numbers all differ, so two swapped fields would change the text.
    BlePerCliSettings ble = {2, BLEPerCliSettingsModeRx, 39, 3, 255, 7, 1, 10};
    ASSERT_TRUE(ble_per_cli_settings_block(&ble, text, sizeof text));
    EXPECT_STREQ(text, "channel 39\r\nphy_rate 3\r\npayload_len 255\r\npayload_type 7\r\nmode 2\r\nhopping 1\r\n"
                       "tx_power 10\r\nrx\r\n");
    WifiPerCliSettings wifi = {"cw_high", 1, 14, "802.11b_5.5", 2};
    ASSERT_TRUE(wifi_per_cli_settings_block(&wifi, text, sizeof text));
    EXPECT_STREQ(text, "set_power 2\r\nset_rate 802.11b_5.5\r\nset_channel 14\r\nset_mode cw_high\r\nrx 1000\r\n");
    // Only the mode changes, and with it the last line: 1 ends the block with "rx 1000", 0 with
    // "tx_start".
    wifi.mode = 0;
    ASSERT_TRUE(wifi_per_cli_settings_block(&wifi, text, sizeof text));
    EXPECT_NE(strstr(text, "set_mode cw_high\r\ntx_start\r\n"), nullptr);
    // The first two lines alone take 13 + 22 = 35 characters, so 20 bytes cannot hold the block
    // and the call must report that.
    EXPECT_FALSE(wifi_per_cli_settings_block(&wifi, text, 20));
}

// Only its address matters here: it stands as the "cli" record that run_bridge creates before the
// link comes up.
int cli_registry;
// Atomic, so the count holds even when the callback comes from another thread than the test's.
std::atomic<int> updates;

void count_update(void*, int32_t, int32_t, int32_t, int32_t) {
    updates++;
}

const RadioTestCliConfig kConfig = {"TestCli", "TestCliWorker", "TestCliLoop", count_update};
int app_context;

void run_bridge(const std::function<void()>& body) {
    linktest::run(
        [&body] {
            // A failed assertion returns from this lambda only, so the body is skipped when the
            // link does not sync.
            ASSERT_TRUE(linktest::wait_synced(3000));
            tavo_delay_ms(200);
            body();
        },
        {.cli_intercom = true, .before_link = [] { tavo_record_create("cli", &cli_registry); }});
}

// Commands into a session that takes nothing: each fails at once, far past the pipe's size.
void expect_commands_fail_without_blocking(RadioTestCli* cli) {
    const uint32_t start = tavo_get_tick();
    int failed = 0;
    for(int i = 0; i < 200; i++) failed += radio_test_cli_data_tx(cli, "tx_power 127\r\n") ? 0 : 1;
    // Early commands may still be accepted; what must not happen is that all 200 are, 2800 bytes
    // in total.
    EXPECT_GT(failed, 0);
    // One tick of waiting per command would already add up to 200.
    EXPECT_LT(tavo_get_tick() - start, 100U);
}

TEST(RadioTestCli, ASessionThatCannotBeHadFailsTheStartAndTheCommandsAtOnce) {
    run_bridge([] {
        CliIntercom* intercom = static_cast<CliIntercom*>(tavo_record_open(RECORD_CLI_INTERCOM));
        PipeSideBundle holder = pipe_alloc(1024, 1);
        // Spawned before the bridge is allocated, so the session is already held when the bridge
        // asks for one.
        ASSERT_EQ(cli_intercom_spawn(intercom, holder.bobs_side), CliIntercomSpawnStatusOk);

        RadioTestCli* cli = radio_test_cli_alloc(&kConfig, &app_context);
        const uint32_t start = tavo_get_tick();
        EXPECT_FALSE(radio_test_cli_wait_started(cli, 5000));
        // Tells a prompt refusal from a wait that merely ran out its 5000.
        EXPECT_LT(tavo_get_tick() - start, 100U);
        EXPECT_FALSE(radio_test_cli_data_tx(cli, "ble_per_test\r\n"));
        expect_commands_fail_without_blocking(cli);
        radio_test_cli_free(cli);

        // Freeing this side breaks the pipe, which ends the holder's session and lets the join
        // return. The other side belongs to the session until then, so it is freed last.
        pipe_free(holder.alices_side);
        EXPECT_TRUE(cli_intercom_join(intercom));
        pipe_free(holder.bobs_side);
    });
}

TEST(RadioTestCli, ASessionTheCoprocessorEndsFailsTheCommandsInsteadOfFillingThePipe) {
    run_bridge([] {
        // The counter is shared by the whole file, so it starts again from zero here.
        updates = 0;
        RadioTestCli* cli = radio_test_cli_alloc(&kConfig, &app_context);
        ASSERT_TRUE(radio_test_cli_data_tx(cli, "ble_per_test\r\n"));
        EXPECT_TRUE(radio_test_cli_wait_started(cli, 5000));
        EXPECT_EQ(radio_test_cli_get_stats(cli).value[RadioTestCliStatsStartApp], 1);
        ASSERT_TRUE(radio_test_cli_data_tx(cli, "exit\r\nexit\r\n"));  // the program, then the shell
        tavo_delay_ms(200);
        // Confirms that the shell is really gone, so the refusals below come from an ended session
        // and not from a slow one.
        EXPECT_NE(linktest::radio("radio status").find("shell=0"), std::string::npos);
        expect_commands_fail_without_blocking(cli);
        EXPECT_GT(updates.load(), 0);
        radio_test_cli_free(cli);
    });
}

// The bridge learns of a pipe broken before its session began and releases the join.
TEST(RadioTestCli, AJoinOnASessionWhosePipeBrokeBeforeTheSpawnReturns) {
    run_bridge([] {
        CliIntercom* intercom = static_cast<CliIntercom*>(tavo_record_open(RECORD_CLI_INTERCOM));
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        pipe_free(pipe.alices_side);
        ASSERT_EQ(cli_intercom_spawn(intercom, pipe.bobs_side), CliIntercomSpawnStatusOk);
        std::atomic<bool> joined = false;
        // The join runs in its own thread, so a join that never returns shows as a flag still
        // false after about 2000 ms instead of hanging the test.
        TavoThread* joiner = tavotest::spawn("joiner", TavoThreadPriorityNormal, [intercom, &joined] {
            cli_intercom_join(intercom);
            joined = true;
        });
        for(int waited = 0; waited < 2000 && !joined; waited += 10) tavo_delay_ms(10);
        EXPECT_TRUE(joined);
        if(!joined) return;  // the hung joiner cannot be taken down
        tavo_thread_join(joiner);
        tavo_thread_free(joiner);
        EXPECT_NE(linktest::radio("radio status").find("shell=0"), std::string::npos);
        pipe_free(pipe.bobs_side);
    });
}

}  // namespace
