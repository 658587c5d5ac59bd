#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <k31_i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TavoHalI2cBusEventInit = 0,
    TavoHalI2cBusEventDeinit = 1,
    TavoHalI2cBusEventLock = 2,
    TavoHalI2cBusEventUnlock = 3,
    TavoHalI2cBusEventActivate = 4,
    TavoHalI2cBusEventDeactivate = 5,
} TavoHalI2cBusEvent;

typedef enum {
    TavoHalI2cBusHandleEventActivate = 0,
    TavoHalI2cBusHandleEventDeactivate = 1,
} TavoHalI2cBusHandleEvent;

typedef enum {
    TavoHalI2cBeginStart = 0,   /* start condition once the bus is idle */
    TavoHalI2cBeginRestart = 1, /* repeated start */
    TavoHalI2cBeginResume = 2,  /* continue without a start */
} TavoHalI2cBegin;

typedef enum {
    TavoHalI2cEndStop = 0,         /* automatic stop */
    TavoHalI2cEndAwaitRestart = 1, /* hold the bus, a restart follows */
    TavoHalI2cEndPause = 2,        /* hold the bus with reload, more data follows */
} TavoHalI2cEnd;

typedef struct TavoHalI2cBus TavoHalI2cBus;
typedef struct TavoHalI2cBusHandle TavoHalI2cBusHandle;

typedef void (*TavoHalI2cBusEventCallback)(TavoHalI2cBus* bus, TavoHalI2cBusEvent event);
typedef void (*TavoHalI2cBusHandleEventCallback)(TavoHalI2cBusHandle* handle, TavoHalI2cBusHandleEvent event);

struct TavoHalI2cBus {
    I2C_TypeDef* i2c;
    TavoHalI2cBusHandle* current_handle;
    TavoHalI2cBusEventCallback callback;
};

struct TavoHalI2cBusHandle {
    TavoHalI2cBus* bus;
    TavoHalI2cBusHandleEventCallback callback;
};

void tavo_hal_i2c_init_early(void);
void tavo_hal_i2c_deinit_early(void);
void tavo_hal_i2c_init(void);

/* Locks, powers and configures the bus for the handle; not from interrupts. */
void tavo_hal_i2c_acquire(TavoHalI2cBusHandle* handle);
void tavo_hal_i2c_release(TavoHalI2cBusHandle* handle);

/* One transaction; `address` is the 8-bit bus form (7-bit address << 1). The time-out covers
 * the whole transaction. */
bool tavo_hal_i2c_tx_ext(TavoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data,
                         size_t size, TavoHalI2cBegin begin, TavoHalI2cEnd end, uint32_t timeout_ms);
bool tavo_hal_i2c_rx_ext(TavoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data,
                         size_t size, TavoHalI2cBegin begin, TavoHalI2cEnd end, uint32_t timeout_ms);
bool tavo_hal_i2c_tx(TavoHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size,
                     uint32_t timeout_ms);
/* A write and, only when it worked, a read. */
bool tavo_hal_i2c_trx(TavoHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout_ms);

bool tavo_hal_i2c_read_reg_8(TavoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data,
                             uint32_t timeout_ms);
bool tavo_hal_i2c_read_mem(TavoHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr, uint8_t* data,
                           size_t len, uint32_t timeout_ms);
bool tavo_hal_i2c_write_reg_8(TavoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t value,
                              uint32_t timeout_ms);
bool tavo_hal_i2c_write_reg_16(TavoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t value,
                               uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif
