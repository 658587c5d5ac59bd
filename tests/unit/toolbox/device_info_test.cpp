// Device information on a board whose unique id is known: the twelve keys in both forms.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tavo_fixture.hpp"
#include "sim/host/board.hpp"
#include "storage_fixture.hpp"
#include "tavo_hal_info.h"
#include "version.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Compares the device information reported for a board with a known unique id against a table of
// keys and values. The id is written to a board folder and the board opened before run_hal; inside
// it tavo_hal_info_get calls collect once per key, first with '_' and then with '.' as separator.
// collect copies each pair into a list, so the checks can run after the run has ended. It also
// expects the last flag to stay false, even on the final key.
void collect(const char* key, const char* value, bool last, void* context) {
    EXPECT_FALSE(last);
    static_cast<Pairs*>(context)->emplace_back(key, value);
}

TEST(DeviceInfo, KeysInBothFormsFromTheUniqueId) {
    // Words 2, 1, 0 as the board folder keeps them.
    const std::string board = storagetest::temp_dir();
    // The three literals join into one line of 24 hex digits. The temporary stream closes here, so
    // the file is complete when board_open reads it.
    std::ofstream(board + "/uid") << "0a0b0c0d" "11223344" "55667788\n";
    std::string error;
    ASSERT_TRUE(sim::host::board_open(board, false, &error)) << error;

    Pairs underscore, dot;
    std::string commit, branch;
    bool dirty = false;
    const uint8_t* mac = nullptr;
    tavotest::run_hal([&] {
        tavo_hal_info_get(collect, '_', &underscore);
        tavo_hal_info_get(collect, '.', &dot);
        mac = tavo_hal_version_get_ble_mac();
        // Starting from 9 makes the expected zeros prove that the call wrote both numbers.
        uint16_t major = 9, minor = 9;
        tavo_hal_info_get_api_version(&major, &minor);
        EXPECT_EQ(major, 0);
        EXPECT_EQ(minor, 0);
        const Version* version = version_get();
        // Copied into strings declared outside the lambda, because the expected rows are built
        // from them after the run.
        commit = version_get_githash(version);
        branch = version_get_gitbranch(version);
        dirty = version_get_dirty_flag(version);
    });
    const std::string mac_text = "02:5a:4b:66:88:22";
    const std::string uid_text = "0a0b0c0d1122334455667788";
    // Both spellings are listed because one does not follow from the other by swapping the
    // separator: u5_firmware_commit pairs with u5.firmware.commit.hash. An empty value means that
    // the text itself is not checked, only that both forms agree on it.
    const struct {
        const char* underscore;
        const char* dot;
        std::string value;
    } rows[] = {
        {"u5_firmware_commit", "u5.firmware.commit.hash", commit},
        {"u5_firmware_commit_dirty", "u5.firmware.commit.dirty", dirty ? "true" : "false"},
        {"u5_firmware_branch", "u5.firmware.branch.name", branch},
        {"u5_firmware_version", "u5.firmware.version", ""},
        {"u5_firmware_builddate", "u5.firmware.builddate", ""},
        {"u5_firmware_target", "u5.firmware.target", "31"},
        {"u5_firmware_api_major", "u5.firmware.api.major", "0"},
        {"u5_firmware_api_minor", "u5.firmware.api.minor", "0"},
        {"u5_firmware_origin_fork", "u5.firmware.origin.fork", "Official"},
        {"u5_firmware_origin_git", "u5.firmware.origin.git", ""},
        {"u5_usb_mac", "u5.usb.mac", mac_text},
        {"u5_hardware_uid", "u5.hardware.uid", uid_text},
    };
    // The sizes are asserted first, as the loop indexes all three lists together. Comparing by
    // index also fixes the order in which the keys are reported.
    ASSERT_EQ(underscore.size(), std::size(rows));
    ASSERT_EQ(dot.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++) {
        EXPECT_EQ(underscore[i].first, rows[i].underscore);
        EXPECT_EQ(dot[i].first, rows[i].dot);
        EXPECT_EQ(underscore[i].second, dot[i].second) << rows[i].underscore;
        if (!rows[i].value.empty()) {
            EXPECT_EQ(underscore[i].second, rows[i].value) << rows[i].underscore;
        }
    }
    // The pointer was taken during the run and is read after it, so the address has to stay in
    // place beyond run_hal.
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(mac[0], 0x02);  // locally administered, unicast
    EXPECT_EQ(mac[5], 0x22);
}

}  // namespace
