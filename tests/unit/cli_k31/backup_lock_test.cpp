// sysctl storage_bkp_unlock over a pipe shell, on a card image with the storage service.
#include <gtest/gtest.h>

#include <string>

#include "cli_k31.h"
#include "shell_rig.hpp"
#include "storage_fixture.hpp"
#include "tavo_hal_nvm.h"
#include "tavo_record.h"

namespace {

// The registry is filled and published under `RECORD_CLI` before the debug mode is applied to it.
void publish_registry(CliRegistry* registry) {
    cli_commands_init(registry);
    tavo_record_create(RECORD_CLI, registry);
    cli_command_update_debug_mode();
}

TEST(SysctlBackup, LockAndUnlockTheBackupVolumeOnlyWithTheDebugFlag) {
    storagetest::run(storagetest::Boot{storagetest::make_card()}, [](Storage*) {
        clitest::ShellRig rig(publish_registry);
        ASSERT_TRUE(rig.read_until(clitest::prompt));
        const std::string usage = rig.run("sysctl");
        // Without the debug flag the subcommand is treated as unknown: the answer equals that of a
        // bare `sysctl`, and the lock is not touched.
        EXPECT_EQ(rig.run("sysctl storage_bkp_unlock 0"), usage);

        ASSERT_EQ(rig.run("sysctl debug 1"), "Debug enabled.");
        EXPECT_EQ(rig.run("sysctl storage_bkp_unlock 0"), "Backup storage locked.");
        EXPECT_NE(rig.run("storage mkdir /bkp/one").find("Storage error"), std::string::npos);
        EXPECT_EQ(rig.run("sysctl storage_bkp_unlock 1x"),
                  "sysctl storage_bkp_unlock: illegal option -- 1x\r\nusage: sysctl storage_bkp_unlock <1|0>");
        EXPECT_EQ(rig.run("sysctl storage_bkp_unlock 1"), "Backup storage unlocked.");
        // The same `mkdir` that failed under the lock now succeeds, so the lock alone made the
        // difference.
        EXPECT_EQ(rig.run("storage mkdir /bkp/one").find("Storage error"), std::string::npos);
        EXPECT_NE(rig.run("storage stat /bkp/one").find("Directory"), std::string::npos);
        // The record goes while the rig, which holds the registry it points to, is still alive.
        tavo_record_destroy(RECORD_CLI);
    });
}

}  // namespace
