#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <k31_spi.h>

#include "tavo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TavoHalSpiBusEventInit = 0,
    TavoHalSpiBusEventDeinit = 1,
    TavoHalSpiBusEventLock = 2,
    TavoHalSpiBusEventUnlock = 3,
    TavoHalSpiBusEventActivate = 4,
    TavoHalSpiBusEventDeactivate = 5,
} TavoHalSpiBusEvent;

typedef enum {
    TavoHalSpiBusHandleEventInit = 0,
    TavoHalSpiBusHandleEventDeinit = 1,
    TavoHalSpiBusHandleEventActivate = 2,
    TavoHalSpiBusHandleEventDeactivate = 3,
} TavoHalSpiBusHandleEvent;

typedef struct TavoHalSpiBus TavoHalSpiBus;
typedef struct TavoHalSpiBusHandle TavoHalSpiBusHandle;

typedef void (*TavoHalSpiBusEventCallback)(TavoHalSpiBus* bus, TavoHalSpiBusEvent event);
typedef void (*TavoHalSpiBusHandleEventCallback)(TavoHalSpiBusHandle* handle, TavoHalSpiBusHandleEvent event);

struct TavoHalSpiBus {
    SPI_TypeDef* spi;
    TavoHalSpiBusEventCallback callback;
    TavoHalSpiBusHandle* current_handle;
};

struct TavoHalSpiBusHandle {
    TavoHalSpiBus* bus;
    TavoHalSpiBusHandleEventCallback callback;
    const GpioPin* miso;
    const GpioPin* mosi;
    const GpioPin* sck;
    const GpioPin* cs;
};

/* A controller set-up, each field in the chip's register encoding. */
typedef struct {
    uint32_t mode;
    uint32_t transfer_dir;
    uint32_t data_width;
    uint32_t clk_polarity;
    uint32_t clk_phase;
    uint32_t nss_mode;
    uint32_t baud_prescaller;
    uint32_t bit_order;
    uint32_t crc_mode;
    uint32_t crc_poly;
} TavoHalSpiBusCfg;

void tavo_hal_spi_bus_init(TavoHalSpiBus* bus);
void tavo_hal_spi_bus_handle_init(TavoHalSpiBusHandle* handle);

/* Locks, powers and configures the bus for the handle, CS low; not from interrupts. */
void tavo_hal_spi_acquire(TavoHalSpiBusHandle* handle);
void tavo_hal_spi_release(TavoHalSpiBusHandle* handle);

/* Polled transmit; false when the controller does not take or finish the bytes within
 * timeout_ms. */
bool tavo_hal_spi_bus_tx(TavoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif
