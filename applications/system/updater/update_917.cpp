/*
 * Wraps the serial updater in a retry loop for the shell, both for flashing an image and for
 * probing the bootloader. The attempt number doubles as the speed row, so attempts 0, 1 and 2
 * start at the fastest row and move down the table. Results go only to standard output; callers
 * get no return value.
 */
#include "update_917.h"

#include <cstdio>

#include "sl_updater.h"
#include "tavo_string.h"

namespace {

constexpr uint8_t update_917_attempts = 3;
constexpr uint8_t update_917_mcu_install_timeout_s = 15;
constexpr uint8_t update_917_nwp_install_timeout_s = 30;

void update_917_progress(SlUpdaterProgressPhase phase, uint8_t percent, void*) {
    if(phase == SL_UPDATER_PROGRESS_PHASE_UPLOADING) {
        // The carriage return without a newline makes each percentage overwrite the last, so the
        // flush after it is what brings it to the screen.
        printf("Uploading: %d%%\r", percent);
    } else {
        printf("\nUpload complete. Awaiting installation...\r\n");
    }
    fflush(stdout);
}

} // namespace

void update_cli_917_flash(const char* path, bool is_stack_image) {
    const uint8_t install_timeout =
        is_stack_image ? update_917_nwp_install_timeout_s : update_917_mcu_install_timeout_s;
    for(uint8_t attempt = 0; attempt < update_917_attempts; attempt++) {
        printf("Update in progress\r\n");
        fflush(stdout);
        SlUpdater* updater = sl_updater_alloc();
        sl_updater_set_progress_callback(updater, update_917_progress, nullptr);
        const bool ok = sl_updater_run(updater, path, is_stack_image, install_timeout, attempt);
        sl_updater_free(updater);
        if(ok) {
            printf("Update succeeded\r\n");
            return;
        }
        // The last attempt ends here, so a retry is announced only when one follows: "(1/3)", then
        // "(2/3)".
        if(attempt + 1 == update_917_attempts) {
            printf("Update failed\r\n");
            return;
        }
        printf("Update failed, retrying (%d/%d)\r\n", attempt + 1, update_917_attempts);
    }
}

void update_cli_917_probe(void) {
    // One updater serves all the probe attempts, whereas flashing allocates a fresh one each time.
    SlUpdater* updater = sl_updater_alloc();
    TavoString* version = tavo_string_alloc();
    for(uint8_t attempt = 0; attempt < update_917_attempts; attempt++) {
        printf("Probing...\r\n");
        fflush(stdout);
        if(sl_update_probe(updater, attempt, version)) {
            printf("Success\r\n%s\r\n", tavo_string_get_cstr(version));
            break;
        }
        if(attempt + 1 == update_917_attempts) {
            printf("Probe failed\r\n");
            break;
        }
        printf("Probing failed, retrying (%d/%d)\r\n", attempt + 1, update_917_attempts);
    }
    tavo_string_free(version);
    sl_updater_free(updater);
}
