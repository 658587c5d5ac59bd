/*
 * Offers the firmware version and hardware target to C callers.
 */
#pragma once

#include <stdint.h>

#include "version.h"

#ifdef __cplusplus
extern "C" {
#endif

const Version* tavo_hal_version_get_firmware_version(void);
uint8_t tavo_hal_version_get_hw_target(void);

#ifdef __cplusplus
}
#endif
