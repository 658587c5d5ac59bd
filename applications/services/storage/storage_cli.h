/* The shell command "storage": file access on the card for an operator. */
#pragma once

#include "cli.h"

#ifdef __cplusplus
extern "C" {
#endif

void storage_command(PipeSide* pipe, TavoString* args, void* context);

#ifdef __cplusplus
}
#endif
