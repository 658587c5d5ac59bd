/* The device commands' handlers and the helpers they share. */
#pragma once

#include <containers/pipe.h>

#include "tavo_string.h"

void cli_k31_device_info(PipeSide* pipe, TavoString* args, void* context);
void cli_k31_sysctl(PipeSide* pipe, TavoString* args, void* context);
void cli_k31_display(PipeSide* pipe, TavoString* args, void* context);
void cli_k31_status_lights(PipeSide* pipe, TavoString* args, void* context);
void cli_k31_light_sensor(PipeSide* pipe, TavoString* args, void* context);
void cli_k31_audio(PipeSide* pipe, TavoString* args, void* context);
void cli_k31_sl_cli(PipeSide* pipe, TavoString* args, void* context);
void cli_k31_gpio(PipeSide* pipe, TavoString* args, void* context);
void cli_k31_factory_reset(PipeSide* pipe, TavoString* args, void* context);
void cli_k31_otp(PipeSide* pipe, TavoString* args, void* context);

/* Waits for y/Y (true) or n/N (prints "\r\nCancelled.", false) from the terminal, ignoring
 * other bytes; a closed connection is false too. */
bool cli_k31_confirmed(PipeSide* pipe);
