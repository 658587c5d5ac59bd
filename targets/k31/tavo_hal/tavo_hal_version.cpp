/*
 * Reads the firmware version and hardware target through version_get.
 */
#include "tavo_hal_version.h"

const Version* tavo_hal_version_get_firmware_version(void) {
    return version_get();
}

uint8_t tavo_hal_version_get_hw_target(void) {
    return version_get_target(version_get());
}
