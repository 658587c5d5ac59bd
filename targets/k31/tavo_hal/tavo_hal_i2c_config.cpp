/*
 * Supplies the board side of I2C1: the bus and handle objects whose callbacks the generic I2C code
 * calls. The bus callback owns the mutex and the peripheral clock, while the handle callback owns
 * the pins and the controller's registers. The bus must be activated before its handle and
 * deactivated after it, since the handle's code accesses registers that need the clock.
 */
#include "tavo_hal_i2c_config.h"

#include <k31_ll.h>

#include "tavo_crash.h"
#include "tavo_hal_bus.h"
#include "tavo_hal_resources.h"
#include "tavo_mutex.h"

namespace {

// Fast mode, about 400 kHz from the 160 MHz APB1 clock.
constexpr uint32_t tavo_hal_i2c_timing = 0x10F02A89U;

// Exists between the Init and Deinit events; locking outside that span has no mutex to take.
TavoMutex* tavo_hal_i2c_bus_1_mutex;

void tavo_hal_i2c_bus_1_event(TavoHalI2cBus* bus, TavoHalI2cBusEvent event) {
    switch(event) {
    case TavoHalI2cBusEventInit:
        tavo_hal_i2c_bus_1_mutex = tavo_mutex_alloc(TavoMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case TavoHalI2cBusEventDeinit:
        tavo_mutex_free(tavo_hal_i2c_bus_1_mutex);
        tavo_hal_i2c_bus_1_mutex = nullptr;
        break;
    case TavoHalI2cBusEventLock:
        tavo_check(tavo_mutex_acquire(tavo_hal_i2c_bus_1_mutex, TavoWaitForever) == TavoStatusOk);
        break;
    case TavoHalI2cBusEventUnlock:
        tavo_check(tavo_mutex_release(tavo_hal_i2c_bus_1_mutex) == TavoStatusOk);
        break;
    case TavoHalI2cBusEventActivate: {
        // Keeps interrupts and other tasks out while clock registers shared with other drivers are
        // changed by read-modify-write.
        TavoCriticalGuard guard;
        tavo_hal_bus_enable(TavoHalBusI2C1);
        CLEAR_BIT(RCC->CCIPR1, RCC_CCIPR1_I2C1SEL); // PCLK1
        break;
    }
    case TavoHalI2cBusEventDeactivate: {
        TavoCriticalGuard guard;
        tavo_hal_bus_disable(TavoHalBusI2C1);
        break;
    }
    }
}

// The controller as the chip maker's I2C set-up leaves it, then the extras this board wants.
void tavo_hal_i2c_controller_init(I2C_TypeDef* i2c) {
    // The timing and filter settings may be changed only while the peripheral is disabled, so PE
    // goes off first and on again after them.
    CLEAR_BIT(i2c->CR1, I2C_CR1_PE);
    MODIFY_REG(i2c->CR1, I2C_CR1_ANFOFF | I2C_CR1_DNF, 0U);
    i2c->TIMINGR = tavo_hal_i2c_timing;
    SET_BIT(i2c->CR1, I2C_CR1_PE);
    // The own address can be rewritten only while it is disabled, hence the separate clear before
    // the zero.
    CLEAR_BIT(i2c->OAR1, I2C_OAR1_OA1EN);
    i2c->OAR1 = 0;
    CLEAR_BIT(i2c->CR2, I2C_CR2_NACK);
    SET_BIT(i2c->CR2, I2C_CR2_AUTOEND);
    i2c->OAR2 = 0;
    CLEAR_BIT(i2c->CR1, I2C_CR1_GCEN);
    CLEAR_BIT(i2c->CR1, I2C_CR1_NOSTRETCH);
}

void tavo_hal_i2c_handle_1_event(TavoHalI2cBusHandle* handle, TavoHalI2cBusHandleEvent event) {
    I2C_TypeDef* i2c = handle->bus->i2c;
    if(event == TavoHalI2cBusHandleEventActivate) {
        // Open drain because several devices share the lines and may only pull them low. No
        // internal pull is used, so the high level has to come from pull-ups outside the chip.
        tavo_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4I2C1);
        tavo_hal_gpio_init_ex(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4I2C1);
        tavo_hal_i2c_controller_init(i2c);
    } else {
        CLEAR_BIT(i2c->CR1, I2C_CR1_PE);
        // Writing the mask to the low half of BSRR sets the output latch high without a
        // read-modify-write of the port. The pins are then parked as analog.
        gpio_i2c_sda.port->BSRR = gpio_i2c_sda.pin;
        gpio_i2c_scl.port->BSRR = gpio_i2c_scl.pin;
        tavo_hal_gpio_init_simple(&gpio_i2c_sda, GpioModeAnalog);
        tavo_hal_gpio_init_simple(&gpio_i2c_scl, GpioModeAnalog);
    }
}

} // namespace

TavoHalI2cBus tavo_hal_i2c_bus_1 = {I2C1, nullptr, tavo_hal_i2c_bus_1_event};
TavoHalI2cBusHandle tavo_hal_i2c_handle_1 = {&tavo_hal_i2c_bus_1, tavo_hal_i2c_handle_1_event};
