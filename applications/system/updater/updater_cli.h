#pragma once

#include <cli.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `update SUBCOMMAND PATH`: the subcommands of its table, each with its path. */
void update_cli_command(PipeSide* pipe, TavoString* args, void* context);

#ifdef __cplusplus
}
#endif
