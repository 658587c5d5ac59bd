#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* SAI1 block A: 16-bit mono samples framed as I2S into the NS4168 amplifier, fed from one
 * circular buffer by a GPDMA channel. */
typedef enum {
    TavoHalSaiEventHalfTransfer = 0,   /* the first half has been sent and may be refilled */
    TavoHalSaiEventTransferComplete = 1, /* the second half */
} TavoHalSaiEvent;

/* Called in the DMA interrupt. */
typedef void (*TavoHalSaiCallback)(TavoHalSaiEvent event, void* context);

/* Clocks, pins, amplifier (off), block configuration and the DMA channel; false when the
 * block could not be disabled first (the output then stays unconfigured). */
bool tavo_hal_sai_init(void);
/* `depth` samples of 16 bits; the buffer plays as two halves. */
void tavo_hal_sai_set_buffer(int16_t* buffer, uint32_t depth);
void tavo_hal_sai_set_callback(TavoHalSaiCallback callback, void* context);
/* Amplifier on, DMA circular, block enabled. False (and nothing started) when the
 * initialisation failed. */
bool tavo_hal_sai_start(void);
/* Block disabled, DMA stopped, amplifier off. */
void tavo_hal_sai_stop(void);
bool tavo_hal_sai_enable(void);
bool tavo_hal_sai_disable(void);

#ifdef __cplusplus
}
#endif
