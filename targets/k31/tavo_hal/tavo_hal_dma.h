#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "tavo_hal_interrupt.h"

#ifdef __cplusplus
extern "C" {
#endif

void tavo_hal_dma_init_early(void);
void tavo_hal_dma_deinit_early(void);
/* A free GPDMA1 channel (11 down to 0), reset and without a handler; false when none is free. */
bool tavo_hal_dma_allocate_gpdma_channel(uint32_t* channel);
void tavo_hal_dma_free_gpdma_channel(uint32_t channel);
TavoHalInterruptId tavo_hal_dma_get_gpdma_interrupt_id(uint32_t channel);
/* Stops a channel and resets it, keeping its configuration: the controller resets only a
 * suspended or idle channel, so this suspends it and waits for the burst under way to end. */
void tavo_hal_dma_halt_gpdma_channel(uint32_t channel);

#ifdef __cplusplus
}
#endif
