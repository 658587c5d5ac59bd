/* Shell commands: their flags and handler type. */
#pragma once

#include <stdint.h>

#include <containers/pipe.h>

#include "tavo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Only UseShellThread and DontAttachStdio change how a command runs; the others are carried. */
typedef enum {
    CliCommandFlagDefault = 0,
    CliCommandFlagParallelSafe = 1 << 0,
    CliCommandFlagInsomniaSafe = 1 << 1,
    CliCommandFlagDontAttachStdio = 1 << 2,
    CliCommandFlagUseShellThread = 1 << 3,
    CliCommandFlagExternal = 1 << 4,
} CliCommandFlag;

/* args: the text after the command name and one space, possibly empty. */
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, TavoString* args, void* context);

#ifdef __cplusplus
}
#endif
