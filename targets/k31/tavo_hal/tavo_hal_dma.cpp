/*
 * Hands out GPDMA1 channels and records which are taken and which interrupt belongs to each.
 * Allocating and freeing change the table in a critical section and leave the channel reset with
 * no handler, so an owner installs its handler after allocation, under the interrupt id looked up
 * here. The early init has to run first, because allocation already writes channel registers.
 */
#include "tavo_hal_dma.h"

#include <array>

#include <k31_ll.h>

#include "tavo_crash.h"
#include "tavo_hal_bus.h"
#include "tavo_hal_cortex.h"

namespace {

// Channels 12-15 are the two-dimensional ones: never handed out.
constexpr uint32_t tavo_hal_dma_allocatable = 12;

struct TavoHalDmaChannel {
    bool allocated;
    uint32_t interrupt_id;
};

std::array<TavoHalDmaChannel, GPDMA1_CHANNEL_COUNT> tavo_hal_dma_channels;

} // namespace

void tavo_hal_dma_init_early(void) {
    tavo_hal_bus_enable(TavoHalBusGPDMA1);
    tavo_hal_bus_enable(TavoHalBusLPDMA1);
}

void tavo_hal_dma_deinit_early(void) {
    tavo_hal_bus_disable(TavoHalBusGPDMA1);
    tavo_hal_bus_disable(TavoHalBusLPDMA1);
}

bool tavo_hal_dma_allocate_gpdma_channel(uint32_t* channel) {
    TavoCriticalGuard guard;
    // The old value is tested: 12 enters the body as 11, 1 enters as 0, and 0 ends the loop.
    for(uint32_t n = tavo_hal_dma_allocatable; n-- > 0;) {
        TavoHalDmaChannel& c = tavo_hal_dma_channels[n];
        if(c.allocated) continue;
        c.allocated = true;
        c.interrupt_id = TavoHalInterruptIdGPDMA1Channel0 + n;
        tavo_hal_interrupt_set_isr(static_cast<TavoHalInterruptId>(c.interrupt_id), nullptr, nullptr);
        LL_DMA_DeInit(GPDMA1, n);
        *channel = n;
        return true;
    }
    return false;
}

void tavo_hal_dma_free_gpdma_channel(uint32_t channel) {
    tavo_check(channel < GPDMA1_CHANNEL_COUNT);
    TavoCriticalGuard guard;
    TavoHalDmaChannel& c = tavo_hal_dma_channels[channel];
    tavo_check(c.allocated);
    c.allocated = false;
    LL_DMA_DeInit(GPDMA1, channel);
    tavo_hal_interrupt_set_isr(static_cast<TavoHalInterruptId>(c.interrupt_id), nullptr, nullptr);
}

TavoHalInterruptId tavo_hal_dma_get_gpdma_interrupt_id(uint32_t channel) {
    tavo_check(channel < GPDMA1_CHANNEL_COUNT && tavo_hal_dma_channels[channel].allocated);
    return static_cast<TavoHalInterruptId>(tavo_hal_dma_channels[channel].interrupt_id);
}

void tavo_hal_dma_halt_gpdma_channel(uint32_t channel) {
    constexpr uint32_t suspend_timeout_us = 1000;
    LL_DMA_SuspendChannel(GPDMA1, channel);
    const TavoHalCortexTimer timer = tavo_hal_cortex_timer_get(suspend_timeout_us);
    // Either flag ends the wait, so a channel that is already idle needs no suspend flag. Without
    // either, the time-out crashes before the reset below is reached.
    while(!LL_DMA_IsActiveFlag_SUSP(GPDMA1, channel) && !LL_DMA_IsActiveFlag_IDLE(GPDMA1, channel)) {
        if(tavo_hal_cortex_timer_is_expired(timer)) tavo_crash("DMA suspend timeout");
    }
    LL_DMA_ResetChannel(GPDMA1, channel);
}
