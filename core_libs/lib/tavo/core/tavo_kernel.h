/*
 * Declares tick reading, delays and the test for interrupt or masked context, for use from C and
 * C++.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

bool tavo_kernel_is_irq_or_masked(void);
bool tavo_kernel_is_running(void);
uint32_t tavo_kernel_get_tick_frequency(void);
uint32_t tavo_get_tick(void);
uint32_t tavo_ms_to_ticks(uint32_t milliseconds);
void tavo_delay_tick(uint32_t ticks);
void tavo_delay_ms(uint32_t milliseconds);
void tavo_delay_us(uint32_t microseconds);

#ifdef __cplusplus
}
#endif
