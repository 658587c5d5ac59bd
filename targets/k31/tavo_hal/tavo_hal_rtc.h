#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* This target keeps no calendar time: 0. */
uint32_t tavo_hal_rtc_get_timestamp(void);

#ifdef __cplusplus
}
#endif
