#pragma once

/* Flashes an image into the radio coprocessor through its serial bootloader on USART2: restarts
 * it into the bootloader, answers the menu with single keys (line speed, image kind and slot),
 * uploads the image with the Kermit sender and waits for the verdict. A probe only reads the
 * bootloader's version text. Runs its own event loop on the calling thread. */

#include <stdbool.h>
#include <stdint.h>

#include "tavo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SlUpdater SlUpdater;

typedef enum {
    SL_UPDATER_PROGRESS_PHASE_UPLOADING = 0,
    SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL = 1,
} SlUpdaterProgressPhase;

typedef void (*SlUpdaterProgressCallback)(SlUpdaterProgressPhase phase, uint8_t percent, void* context);

SlUpdater* sl_updater_alloc(void);
void sl_updater_free(SlUpdater* updater);
void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context);
/* baud_throttle: the speed table's row (0 fastest); true when the bootloader reported success. */
bool sl_updater_run(SlUpdater* updater, const char* firmware_path, bool is_stack_image,
                    uint8_t install_timeout_seconds, uint8_t baud_throttle);
/* True when the bootloader answered with its version text, which goes to `version`. */
bool sl_update_probe(SlUpdater* updater, uint8_t baud_throttle, TavoString* version);

#ifdef __cplusplus
}
#endif
