/* The `loader` shell command: "open" an application by name (through the desktop), "kill" the
 * running one. */
#pragma once

#include "cli.h"

#ifdef __cplusplus
extern "C" {
#endif

void loader_cli_command(PipeSide* pipe, TavoString* args, void* context);

#ifdef __cplusplus
}
#endif
