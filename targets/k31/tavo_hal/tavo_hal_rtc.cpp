/*
 * Returns a constant zero without reading any clock.
 */
#include "tavo_hal_rtc.h"

uint32_t tavo_hal_rtc_get_timestamp(void) {
    return 0;
}
