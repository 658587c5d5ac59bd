/* Commands every device of this kind carries: top, free, uptime, echo, log, free_blocks. */
#pragma once

#include "cli.h"

#ifdef __cplusplus
extern "C" {
#endif

void cli_command_top(PipeSide* pipe, TavoString* args, void* context);
void cli_command_free(PipeSide* pipe, TavoString* args, void* context);
void cli_command_uptime(PipeSide* pipe, TavoString* args, void* context);
void cli_command_echo(PipeSide* pipe, TavoString* args, void* context);
void cli_command_log(PipeSide* pipe, TavoString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, TavoString* args, void* context);

#ifdef __cplusplus
}
#endif
