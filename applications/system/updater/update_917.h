#pragma once

/* The update command's coprocessor subcommands: flashing an image through the bootloader with
 * retries at falling line speeds, and probing the bootloader. They print to the command's
 * standard output. */

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* is_stack_image: the network processor's image (917_ta) rather than the MCU's (917). */
void update_cli_917_flash(const char* path, bool is_stack_image);
void update_cli_917_probe(void);

#ifdef __cplusplus
}
#endif
