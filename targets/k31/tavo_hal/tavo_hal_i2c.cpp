/*
 * Runs blocking I2C master transfers by polling the controller's status flags. A caller acquires a
 * handle, which locks and powers the bus through the bus and handle callbacks, makes its transfers
 * and then releases it. The register helpers build on the plain write and read, these on the _ext
 * forms, and those end in one transaction routine that splits the data into chunks. The bus's
 * current_handle records the owner, and a transfer with another handle is fatal. Bus errors and
 * time-outs come back as false, while misuse stops in tavo_check.
 */
#include "tavo_hal_i2c.h"

#include <algorithm>

#include "tavo_crash.h"
#include "tavo_hal_cortex.h"
#include "tavo_hal_i2c_config.h"
#include "tavo_log.h"

#define TAG "TavoHalI2c"

namespace {

// The NBYTES field of CR2 is eight bits wide, so one programming of the controller covers at most
// 255 bytes.
constexpr size_t tavo_hal_i2c_chunk_max = 255;

// Chooses what the controller does once NBYTES bytes have passed: AUTOEND sends the stop itself,
// RELOAD holds the bus until CR2 gets a new count, and neither bit holds it until a new start is
// requested.
uint32_t tavo_hal_i2c_end_bits(TavoHalI2cEnd end) {
    switch(end) {
    case TavoHalI2cEndStop:
        return I2C_CR2_AUTOEND;
    case TavoHalI2cEndPause:
        return I2C_CR2_RELOAD;
    case TavoHalI2cEndAwaitRestart:
        return 0;
    }
    // Reached only with a value outside the enum.
    tavo_crash("Invalid I2C end");
}

// A 7-bit address arrives already shifted left, and bit 0 is dropped because the direction travels
// in RD_WRN: 0x72 and 0x73 both give 0x72. A 10-bit address is used unshifted.
uint32_t tavo_hal_i2c_address_bits(uint16_t address, bool ten_bit) {
    return ten_bit ? (address & I2C_CR2_SADD) | I2C_CR2_ADD10 : address & 0xFEU;
}

// A stop condition without transfer-complete or reload-complete: the slave refused a byte or
// the bus was lost.
bool tavo_hal_i2c_aborted(uint32_t isr) {
    return (isr & I2C_ISR_STOPF) && !(isr & (I2C_ISR_TC | I2C_ISR_TCR));
}

bool tavo_hal_i2c_wait_idle(I2C_TypeDef* i2c, TavoHalCortexDeadline& deadline) {
    while(READ_BIT(i2c->ISR, I2C_ISR_BUSY)) {
        if(deadline.expired()) return false;
    }
    return true;
}

// Moves one chunk byte by byte, receiving when rx is set and sending otherwise. A size of 0
// succeeds at once.
bool tavo_hal_i2c_move(I2C_TypeDef* i2c, uint8_t* rx, const uint8_t* tx, size_t size, TavoHalCortexDeadline& deadline) {
    const uint32_t ready = rx ? I2C_ISR_RXNE : I2C_ISR_TXIS;
    for(size_t i = 0; i < size; i++) {
        for(;;) {
            const uint32_t isr = i2c->ISR.read();
            // Readiness is tested before the abort. With an automatic stop, the last received byte
            // can be waiting while STOPF is already set, and it must still be read.
            if(isr & ready) break;
            if(tavo_hal_i2c_aborted(isr) || deadline.expired()) return false;
        }
        if(rx) {
            rx[i] = static_cast<uint8_t>(i2c->RXDR.read());
        } else {
            i2c->TXDR = tx[i];
        }
    }
    return true;
}

// A stop that follows a refused last byte ends the chunk too: that is a failure.
bool tavo_hal_i2c_wait_end(I2C_TypeDef* i2c, TavoHalI2cEnd end, TavoHalCortexDeadline& deadline) {
    // A restart end raises TC and a pause raises TCR, so waiting for either covers both.
    const uint32_t done = end == TavoHalI2cEndStop ? I2C_ISR_STOPF : I2C_ISR_TC | I2C_ISR_TCR;
    for(;;) {
        const uint32_t isr = i2c->ISR.read();
        // Must come before the test of done: after a refused byte the controller also sends a
        // stop, and STOPF alone would look like success.
        if(isr & I2C_ISR_NACKF) return false;
        if(isr & done) return true;
        if(tavo_hal_i2c_aborted(isr) || deadline.expired()) return false;
    }
}

// The common path of reads and writes. A non-null rx makes it a read, otherwise tx is sent; the
// caller must hold the bus through this very handle.
bool tavo_hal_i2c_transaction(TavoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* rx,
                              const uint8_t* tx, size_t size, TavoHalI2cBegin begin, TavoHalI2cEnd end,
                              uint32_t timeout_ms) {
    tavo_check(handle && handle->bus && handle->bus->current_handle == handle);
    I2C_TypeDef* i2c = handle->bus->i2c;
    const bool read = rx != nullptr;
    // Created once, so waiting for the bus and moving all chunks draw on the same time budget.
    TavoHalCortexDeadline deadline(timeout_ms);

    uint32_t start = 0;
    if(begin == TavoHalI2cBeginStart) {
        start = I2C_CR2_START;
    } else if(begin == TavoHalI2cBeginRestart) {
        // For a 10-bit read after a restart, HEAD10R sends just the first address byte with the
        // read direction, because the slave was fully addressed before.
        start = I2C_CR2_START | (ten_bit && read ? I2C_CR2_HEAD10R : 0);
    }
    // Only a fresh start waits for an idle bus. Before a restart or resume this controller still
    // holds the bus, so BUSY stays set and the wait would run into the deadline.
    if(begin == TavoHalI2cBeginStart && !tavo_hal_i2c_wait_idle(i2c, deadline)) return false;

    // The body runs at least once, so a write of size 0 still sends the address and reports
    // whether a slave answered.
    do {
        const size_t chunk = std::min(size, tavo_hal_i2c_chunk_max);
        // Chunks before the last one pause with reload, and the last takes the caller's end. 600
        // bytes go as 255, 255 and 90; exactly 255 go as one chunk.
        const TavoHalI2cEnd chunk_end = size > tavo_hal_i2c_chunk_max ? TavoHalI2cEndPause : end;
        i2c->CR2 = tavo_hal_i2c_address_bits(address, ten_bit) | (read ? I2C_CR2_RD_WRN : 0) |
                   (static_cast<uint32_t>(chunk) << I2C_CR2_NBYTES_Pos) | tavo_hal_i2c_end_bits(chunk_end) |
                   start;
        // Later chunks continue the same transfer; another START would address the slave again.
        start = 0;
        bool ok = tavo_hal_i2c_move(i2c, rx, tx, chunk, deadline);
        if(ok) ok = tavo_hal_i2c_wait_end(i2c, chunk_end, deadline);
        // Cleared on failure too, so that a stale stop or NACK is not taken for the result of the
        // next chunk or transaction.
        i2c->ICR = I2C_ICR_STOPCF | I2C_ICR_NACKCF;
        if(!ok) return false;
        if(rx) rx += chunk;
        if(tx) tx += chunk;
        size -= chunk;
    } while(size > 0);
    return true;
}

bool tavo_hal_i2c_rx(TavoHalI2cBusHandle* handle, uint8_t address, uint8_t* data, size_t size,
                     uint32_t timeout_ms) {
    tavo_check(timeout_ms != 0);
    return tavo_hal_i2c_rx_ext(handle, address, false, data, size, TavoHalI2cBeginStart, TavoHalI2cEndStop,
                               timeout_ms);
}

} // namespace

// Has to run before the first acquire, because the Init event creates the mutex that the Lock
// event takes.
void tavo_hal_i2c_init_early(void) {
    tavo_hal_i2c_bus_1.callback(&tavo_hal_i2c_bus_1, TavoHalI2cBusEventInit);
}

void tavo_hal_i2c_deinit_early(void) {
    tavo_hal_i2c_bus_1.callback(&tavo_hal_i2c_bus_1, TavoHalI2cBusEventDeinit);
}

void tavo_hal_i2c_init(void) {
    TAVO_LOG_I(TAG, "Init OK");
}

// Locks first, then records the owner, then switches on the bus and finally the handle. The
// handle's callback writes controller registers, which needs the bus clock running.
void tavo_hal_i2c_acquire(TavoHalI2cBusHandle* handle) {
    tavo_check(handle && handle->bus);
    TavoHalI2cBus* bus = handle->bus;
    bus->callback(bus, TavoHalI2cBusEventLock);
    // Checked under the lock: a release clears the owner before unlocking, so a non-null value
    // means the pairing was broken.
    tavo_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    bus->callback(bus, TavoHalI2cBusEventActivate);
    handle->callback(handle, TavoHalI2cBusHandleEventActivate);
}

// Undoes acquire in reverse. The owner is cleared before the unlock, otherwise the next task could
// take the lock and fail its check for a free bus.
void tavo_hal_i2c_release(TavoHalI2cBusHandle* handle) {
    tavo_check(handle && handle->bus && handle->bus->current_handle == handle);
    TavoHalI2cBus* bus = handle->bus;
    handle->callback(handle, TavoHalI2cBusHandleEventDeactivate);
    bus->callback(bus, TavoHalI2cBusEventDeactivate);
    bus->current_handle = nullptr;
    bus->callback(bus, TavoHalI2cBusEventUnlock);
}

bool tavo_hal_i2c_tx_ext(TavoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data,
                         size_t size, TavoHalI2cBegin begin, TavoHalI2cEnd end, uint32_t timeout_ms) {
    // A null buffer is allowed only for an empty write.
    tavo_check(data || size == 0);
    return tavo_hal_i2c_transaction(handle, address, ten_bit, nullptr, data, size, begin, end, timeout_ms);
}

bool tavo_hal_i2c_rx_ext(TavoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data,
                         size_t size, TavoHalI2cBegin begin, TavoHalI2cEnd end, uint32_t timeout_ms) {
    // The direction is derived from this pointer, so null would turn the read into a write.
    tavo_check(data);
    return tavo_hal_i2c_transaction(handle, address, ten_bit, data, nullptr, size, begin, end, timeout_ms);
}

bool tavo_hal_i2c_tx(TavoHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size,
                     uint32_t timeout_ms) {
    tavo_check(timeout_ms != 0);
    return tavo_hal_i2c_tx_ext(handle, address, false, data, size, TavoHalI2cBeginStart, TavoHalI2cEndStop,
                               timeout_ms);
}

// Two separate transactions with a stop between them, not a repeated start. The time-out applies
// to each, so the call can take up to about twice timeout_ms.
bool tavo_hal_i2c_trx(TavoHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout_ms) {
    return tavo_hal_i2c_tx(handle, address, tx_data, tx_size, timeout_ms) &&
           tavo_hal_i2c_rx(handle, address, rx_data, rx_size, timeout_ms);
}

bool tavo_hal_i2c_read_reg_8(TavoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data,
                             uint32_t timeout_ms) {
    tavo_check(handle);
    return tavo_hal_i2c_trx(handle, address, &reg, 1, data, 1, timeout_ms);
}

// Sends the one-byte start address, then reads len bytes in a single transaction; moving on
// through consecutive addresses is up to the device.
bool tavo_hal_i2c_read_mem(TavoHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr, uint8_t* data,
                           size_t len, uint32_t timeout_ms) {
    tavo_check(handle);
    return tavo_hal_i2c_trx(handle, address, &mem_addr, 1, data, len, timeout_ms);
}

bool tavo_hal_i2c_write_reg_8(TavoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t value,
                              uint32_t timeout_ms) {
    tavo_check(handle);
    const uint8_t data[2] = {reg, value};
    return tavo_hal_i2c_tx(handle, address, data, sizeof(data), timeout_ms);
}

// The high byte goes first: value 0x1234 is sent as reg, 0x12, 0x34.
bool tavo_hal_i2c_write_reg_16(TavoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t value,
                               uint32_t timeout_ms) {
    tavo_check(handle);
    const uint8_t data[3] = {reg, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return tavo_hal_i2c_tx(handle, address, data, sizeof(data), timeout_ms);
}
