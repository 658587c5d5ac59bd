#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A time-out on the cycle counter. */
typedef struct {
    uint32_t start;
    uint32_t value;
} TavoHalCortexTimer;

uint32_t tavo_hal_cortex_instructions_per_microsecond(void);
void tavo_hal_cortex_delay_us(uint32_t microseconds);
TavoHalCortexTimer tavo_hal_cortex_timer_get(uint32_t timeout_us);
bool tavo_hal_cortex_timer_is_expired(TavoHalCortexTimer timer);

void tavo_hal_debug_enable(void);

#ifdef __cplusplus
}
#endif
