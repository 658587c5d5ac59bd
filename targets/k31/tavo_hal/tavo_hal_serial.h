#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TavoHalSerialIdUsart1 = 0,
    TavoHalSerialIdUsart2 = 1,
    TavoHalSerialIdUsart3 = 2,
    TavoHalSerialIdUart4 = 3,
    TavoHalSerialIdUart5 = 4,
    TavoHalSerialIdUsart6 = 5,
    TavoHalSerialIdMax = 6,
} TavoHalSerialId;

/* Owned by the serial control thread, which hands them out. */
typedef struct {
    uint8_t id; /* TavoHalSerialId */
    bool in_use;
} TavoHalSerialHandle;

typedef enum {
    TavoHalSerialPinTx = 0,
    TavoHalSerialPinRx = 1,
    TavoHalSerialPinRts = 2,
    TavoHalSerialPinCts = 3,
    TavoHalSerialPinCount = 4,
} TavoHalSerialPin;

typedef enum {
    TavoHalSerialDirectionNone = 0,
    TavoHalSerialDirectionTx = 1,
    TavoHalSerialDirectionRx = 2,
    TavoHalSerialDirectionTxRx = 3,
} TavoHalSerialDirection;

typedef enum {
    TavoHalSerialConfigDataBits7 = 0,
    TavoHalSerialConfigDataBits8 = 1,
    TavoHalSerialConfigDataBits9 = 2,
} TavoHalSerialConfigDataBits;

typedef enum {
    TavoHalSerialConfigParityNone = 0,
    TavoHalSerialConfigParityEven = 1,
    TavoHalSerialConfigParityOdd = 2,
} TavoHalSerialConfigParity;

typedef enum {
    TavoHalSerialConfigStopBits_0_5 = 0,
    TavoHalSerialConfigStopBits_1 = 1,
    TavoHalSerialConfigStopBits_1_5 = 2,
    TavoHalSerialConfigStopBits_2 = 3,
} TavoHalSerialConfigStopBits;

typedef enum {
    TavoHalSerialHwFlowControlNone = 0,
    TavoHalSerialHwFlowControlRts = 1,
    TavoHalSerialHwFlowControlCts = 2,
    TavoHalSerialHwFlowControlRtsCts = 3,
} TavoHalSerialHwFlowControl;

/* The chip's four automatic baud-rate detection modes. */
typedef enum {
    TavoHalSerialAutoBaudRateModeStartBit = 0,
    TavoHalSerialAutoBaudRateModeFallingEdge = 1,
    TavoHalSerialAutoBaudRateMode0x7FFrame = 2,
    TavoHalSerialAutoBaudRateMode0x55Frame = 3,
} TavoHalSerialAutoBaudRateMode;

typedef enum {
    TavoHalSerialRxEventData = 1,
    TavoHalSerialRxEventIdle = 2,
    TavoHalSerialRxEventFrameError = 4,
    TavoHalSerialRxEventNoiseError = 8,
    TavoHalSerialRxEventParityError = 16,
    TavoHalSerialRxEventOverrunError = 32,
} TavoHalSerialRxEvent;

typedef enum {
    TavoHalSerialTxEventComplete = 1,
} TavoHalSerialTxEvent;

/* Both run in interrupt context. */
typedef void (*TavoHalSerialRxCallback)(TavoHalSerialHandle* handle, uint8_t event, void* context);
typedef void (*TavoHalSerialTxCallback)(TavoHalSerialHandle* handle, TavoHalSerialTxEvent event,
                                        void* context);

void tavo_hal_serial_init(TavoHalSerialHandle* handle, uint32_t baud_rate);
void tavo_hal_serial_deinit(TavoHalSerialHandle* handle);
void tavo_hal_serial_suspend(TavoHalSerialHandle* handle);
void tavo_hal_serial_resume(TavoHalSerialHandle* handle);
void tavo_hal_serial_set_config(TavoHalSerialHandle* handle, TavoHalSerialConfigDataBits data_bits,
                                TavoHalSerialConfigParity parity, TavoHalSerialConfigStopBits stop_bits);
bool tavo_hal_serial_is_baud_rate_supported(TavoHalSerialHandle* handle, uint32_t baud_rate);
void tavo_hal_serial_set_baud_rate(TavoHalSerialHandle* handle, uint32_t baud_rate);
uint32_t tavo_hal_serial_get_baud_rate(TavoHalSerialHandle* handle);
/* False when the detection fails or does not finish within timeout_ms. */
bool tavo_hal_serial_set_auto_baud_rate(TavoHalSerialHandle* handle, TavoHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout_ms);
void tavo_hal_serial_set_hw_flow_control(TavoHalSerialHandle* handle, TavoHalSerialHwFlowControl mode);
void tavo_hal_serial_set_callback(TavoHalSerialHandle* handle, TavoHalSerialTxCallback tx_callback,
                                  TavoHalSerialRxCallback rx_callback, void* context);
/* Polled; the number of bytes written. timeout_ms 0xFFFFFFFF waits forever. */
size_t tavo_hal_serial_tx(TavoHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms);
bool tavo_hal_serial_tx_wait_complete(TavoHalSerialHandle* handle, uint32_t timeout_ms);
bool tavo_hal_serial_rx_available(TavoHalSerialHandle* handle);
uint8_t tavo_hal_serial_rx(TavoHalSerialHandle* handle);
void tavo_hal_serial_async_rx_start(TavoHalSerialHandle* handle, bool report_errors);
void tavo_hal_serial_async_rx_stop(TavoHalSerialHandle* handle);
/* 1 to 65535 bytes; anything else is fatal. */
void tavo_hal_serial_dma_tx(TavoHalSerialHandle* handle, const uint8_t* buffer, size_t size);
/* Runs the completion of a finished DMA transmit now (callback included), for a caller that
 * waits for it with interrupts masked; nothing while it is under way. */
void tavo_hal_serial_dma_tx_poll(TavoHalSerialHandle* handle);
/* Abandons a DMA transmit: what has not left the FIFO never leaves, and no completion follows. */
void tavo_hal_serial_dma_tx_stop(TavoHalSerialHandle* handle);
void tavo_hal_serial_dma_rx_start(TavoHalSerialHandle* handle, uint8_t* buffer, size_t size);
void tavo_hal_serial_dma_rx_stop(TavoHalSerialHandle* handle);
void tavo_hal_serial_clear(TavoHalSerialHandle* handle, TavoHalSerialDirection direction);

#ifdef __cplusplus
}
#endif
