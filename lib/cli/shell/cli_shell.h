/* An interactive command line on one pipe: its own thread "CliShell" reads key bytes, edits the
 * line with history and completion, and runs commands from a registry and its built-ins. */
#pragma once

#include <containers/pipe.h>

#include "cli.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CliShell CliShell;
typedef void (*CliShellMotd)(void* context);

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry);
/* Before the start only. */
void cli_shell_free_pipe_on_exit(CliShell* shell);
void cli_shell_start(CliShell* shell);
void cli_shell_join(CliShell* shell);
void cli_shell_free(CliShell* shell);
const char* cli_shell_get_prompt(CliShell* shell);
/* Runs one command line on the shell's thread. */
void cli_shell_execute_command(CliShell* shell, TavoString* command);

#ifdef __cplusplus
}
#endif
