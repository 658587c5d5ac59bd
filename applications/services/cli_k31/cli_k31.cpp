#include "cli_k31.h"

#include <stdio.h>

#include "applications.h"
#include "cli.h"
#include "tavo_hal_version.h"
#include "tavo_record.h"

namespace {

void cli_commands_init(CliRegistry* registry) {
    for(size_t i = 0; i < ZELKORA_CLI_COMMANDS_COUNT; i++) {
        const ZelkoraInternalCommandApplication& row = ZELKORA_CLI_COMMANDS[i];
        cli_registry_add_command_ex(registry, row.name, row.flags, row.callback, nullptr, row.stack_size);
    }
}

// Orange box, "VIMO" in bright red, the green "> CLI" mark.
constexpr const char* motd_art =
    "\033[38;2;255;130;0m"
    "+--------------------------------------------+\r\n"
    "|  \033[91m__     __ ___  __  __   ___ \033[38;2;255;130;0m             |\r\n"
    "|  \033[91m\\ \\   / /|_ _||  \\/  | / _ \\\033[38;2;255;130;0m             |\r\n"
    "|  \033[91m \\ \\ / /  | | | |\\/| || | | |\033[38;2;255;130;0m            |\r\n"
    "|  \033[91m  \\ V /   | | | |  | || |_| |\033[38;2;255;130;0m            |\r\n"
    "|  \033[91m   \\_/   |___||_|  |_| \\___/ \033[92m  > CLI\033[38;2;255;130;0m    |\r\n"
    "|                                            |\r\n"
    "+--------------------------------------------+\r\n";

} // namespace

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    cli_commands_init(registry);
    tavo_record_create(RECORD_CLI, registry);
}

void cli_main_motd(void*) {
    printf("%s", motd_art);
    printf("\033[97mWelcome to VIMO \033[93mU5\033[97m Command Line Interface!\r\n"
           "Read the manual: [insert docs link here]\r\n"
           "Run `help` or `?` to list available commands\r\n\r\n\033[0m");
    const Version* version = tavo_hal_version_get_firmware_version();
    if(version) {
        printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(version),
               version_get_version(version), version_get_githash(version),
               version_get_dirty_flag(version) ? "-dirty" : "", version_get_builddate(version));
    }
}
