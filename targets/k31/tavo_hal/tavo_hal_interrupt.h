#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Time in interrupts is not measured on this target: 0. */
uint32_t tavo_hal_interrupt_get_time_in_isr_total(void);
/* A short name for a Cortex-M exception number, or NULL. */
const char* tavo_hal_interrupt_get_name(uint32_t exception_number);

#ifdef __cplusplus
}
#endif
