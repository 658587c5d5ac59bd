/*
 * Collects the CLI's commands from two constant tables and the ZELKORA_CLI_COMMANDS array into one
 * registry, and prints the greeting. At start the registry is filled first and published as a
 * record afterwards, so whoever opens the record finds the commands in it. The debug update takes
 * the registry from that record rather than from a parameter, so it can only run once the record
 * exists; `sysctl debug` calls it again later. The greeting touches no registry and is handed to a
 * shell as a callback.
 */
#include "cli_k31.h"

#include <stdio.h>

#include "applications.h"
#include "cli_k31_i.h"
#include "tavo_hal_nvm.h"
#include "tavo_hal_version.h"
#include "tavo_record.h"

namespace {

constexpr size_t cli_k31_stack = 4096;

struct DeviceCommand {
    const char* name;
    CliCommandExecuteCallback callback;
};

// Registered whatever the Debug flag says. sysctl has to be in this table: it sets the flag, so
// among the factory commands it could not be reached while the flag is clear.
constexpr DeviceCommand device_commands[] = {
    {"device_info", cli_k31_device_info},
    {"sysctl", cli_k31_sysctl},
    {"display", cli_k31_display},
    {"status_lights", cli_k31_status_lights},
    {"light_sensor", cli_k31_light_sensor},
    {"audio", cli_k31_audio},
    {"sl_cli", cli_k31_sl_cli},
};

constexpr DeviceCommand factory_commands[] = {
    {"gpio", cli_k31_gpio},
    {"factory_reset", cli_k31_factory_reset},
    {"otp", cli_k31_otp},
};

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

void cli_commands_init(CliRegistry* registry) {
    for(const DeviceCommand& command : device_commands) {
        cli_registry_add_command(registry, command.name, CliCommandFlagParallelSafe, command.callback, nullptr);
    }
    // These rows bring their own flags and stack size, unlike the device commands, which share one
    // flag and name no stack.
    for(size_t i = 0; i < ZELKORA_CLI_COMMANDS_COUNT; i++) {
        const ZelkoraInternalCommandApplication& row = ZELKORA_CLI_COMMANDS[i];
        cli_registry_add_command_ex(registry, row.name, row.flags, row.callback, nullptr, row.stack_size);
    }
}

void cli_command_update_debug_mode(void) {
    CliRegistry* registry = static_cast<CliRegistry*>(tavo_record_open(RECORD_CLI));
    // Read once, so the whole factory table is either added or removed in one call.
    const bool debug = tavo_hal_nvm_is_flag_set(TavoHalNvmFlagDebug);
    for(const DeviceCommand& command : factory_commands) {
        // Both branches may repeat themselves: a start with the flag clear deletes names not yet
        // added, and a second `sysctl debug 1` adds names already there.
        if(debug) {
            cli_registry_add_command_ex(registry, command.name, CliCommandFlagParallelSafe, command.callback,
                                        nullptr, cli_k31_stack);
        } else {
            cli_registry_delete_command(registry, command.name);
        }
    }
    tavo_record_close(RECORD_CLI);
}

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    cli_commands_init(registry);
    tavo_record_create(RECORD_CLI, registry);
    cli_command_update_debug_mode();
}

void cli_main_motd(void*) {
    printf("%s", motd_art);
    printf("\033[97mWelcome to VIMO \033[93mU5\033[97m Command Line Interface!\r\n"
           "Read the manual: [insert docs link here]\r\n"
           "Run `help` or `?` to list available commands\r\n\r\n\033[0m");
    const Version* version = tavo_hal_version_get_firmware_version();
    if(version) {
        // The dirty mark follows the hash directly, so a hash of abc123 prints as "abc123-dirty".
        printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(version),
               version_get_version(version), version_get_githash(version),
               version_get_dirty_flag(version) ? "-dirty" : "", version_get_builddate(version));
    }
}
