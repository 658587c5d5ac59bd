#pragma once

/* The shell command `input`: print incoming key events, or publish one. */

#include <containers/pipe.h>

#include "tavo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

void input_cli_command(PipeSide* pipe, TavoString* args, void* context);

#ifdef __cplusplus
}
#endif
