/*
 * Runs an SPI bus through callbacks: init, acquire and release send events to the bus and the
 * handle, and only the polled transmit touches registers. Bus and handle must be initialised
 * first, a transmit needs the handle to hold the bus, and release undoes acquire in reverse order.
 */
#include "tavo_hal_spi.h"

#include "tavo_crash.h"
#include "tavo_hal_cortex.h"

namespace {

// The deadline is passed by reference, so one time limit covers a whole transfer, not each byte.
bool tavo_hal_spi_wait(SPI_TypeDef* spi, uint32_t flag, TavoHalCortexDeadline& deadline) {
    while(!READ_BIT(spi->SR, flag)) {
        if(deadline.expired()) return false;
    }
    return true;
}

} // namespace

void tavo_hal_spi_bus_init(TavoHalSpiBus* bus) {
    tavo_check(bus);
    bus->callback(bus, TavoHalSpiBusEventInit);
}

void tavo_hal_spi_bus_handle_init(TavoHalSpiBusHandle* handle) {
    tavo_check(handle);
    handle->callback(handle, TavoHalSpiBusHandleEventInit);
}

void tavo_hal_spi_acquire(TavoHalSpiBusHandle* handle) {
    tavo_check(handle && handle->bus);
    TavoHalSpiBus* bus = handle->bus;
    bus->callback(bus, TavoHalSpiBusEventLock);
    bus->callback(bus, TavoHalSpiBusEventActivate);
    // Checked once the lock is held, when the previous user must already have cleared it.
    tavo_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    handle->callback(handle, TavoHalSpiBusHandleEventActivate);
}

void tavo_hal_spi_release(TavoHalSpiBusHandle* handle) {
    tavo_check(handle && handle->bus && handle->bus->current_handle == handle);
    TavoHalSpiBus* bus = handle->bus;
    handle->callback(handle, TavoHalSpiBusHandleEventDeactivate);
    bus->current_handle = nullptr;
    bus->callback(bus, TavoHalSpiBusEventDeactivate);
    bus->callback(bus, TavoHalSpiBusEventUnlock);
}

bool tavo_hal_spi_bus_tx(TavoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms) {
    tavo_check(handle && handle->bus && handle->bus->current_handle == handle);
    tavo_check(buffer && size > 0);
    SPI_TypeDef* spi = handle->bus->spi;
    TavoHalCortexDeadline deadline(timeout_ms);
    for(size_t i = 0; i < size; i++) {
        if(!tavo_hal_spi_wait(spi, SPI_SR_TXP, deadline)) return false;
        spi->TXDR = buffer[i];
    }
    // TXP only means room for another byte; TXC means the last one has left, so CS may rise. After
    // a timeout the caller still has to release the bus.
    if(!tavo_hal_spi_wait(spi, SPI_SR_TXC, deadline)) return false;
    spi->IFCR = SPI_IFCR_OVRC;
    return true;
}
