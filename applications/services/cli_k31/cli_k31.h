/* The global command registry, published as the record "cli", the device commands and the
 * shell's greeting. */
#pragma once

#include <stdbool.h>

#include <containers/pipe.h>

#include "cli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Start hook: fills a registry with the device commands and the build-time command table,
 * publishes it and applies the Debug flag. */
void cli_on_system_start(void);
void cli_commands_init(CliRegistry* registry);
/* The factory commands exist only while the Debug flag is set. */
void cli_command_update_debug_mode(void);
/* Runs `command` in the coprocessor's shell and copies its answer to `dest`; false when the
 * bridge is taken or the coprocessor does not answer in time. */
bool cli_command_sl_cli_send_command_get_response(PipeSide* dest, const char* command);
/* A CliShellMotd. */
void cli_main_motd(void* context);

#ifdef __cplusplus
}
#endif
