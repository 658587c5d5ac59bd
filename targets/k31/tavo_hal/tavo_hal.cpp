#include "tavo_hal.h"

#include "tavo_hal_bus.h"
#include "tavo_hal_clock.h"
#include "tavo_hal_cortex.h"
#include "tavo_hal_dma.h"
#include "tavo_hal_flash.h"
#include "tavo_hal_interrupt.h"
#include "tavo_hal_mpu.h"
#include "tavo_hal_nvm.h"

// Steps of modules not yet on this target are marked where they belong in the order.

void tavo_hal_init_early(void) {
    tavo_hal_interrupt_vectors_init();
    tavo_hal_cortex_init_early();
    tavo_hal_clock_init_early();
    tavo_hal_bus_init_early();
    tavo_hal_dma_init_early();
    // tavo_hal_resources_init_early: GPIO ports A-J and the EXTI lines.
    // tavo_hal_os_init.
    // tavo_hal_spi_config_init_early, tavo_hal_i2c_init_early: the bus objects.
    tavo_hal_nvm_init_early();
}

void tavo_hal_init(void) {
    tavo_hal_mpu_init();
    tavo_hal_clock_init();
    tavo_hal_nvm_init();
    tavo_hal_interrupt_init();
    tavo_hal_flash_init();
    // tavo_hal_spi_config_init, tavo_hal_i2c_init.
    // tavo_hal_usb_init.
    // tavo_hal_sai_init.
}

void tavo_hal_deinit_early(void) {
    // tavo_hal_i2c_deinit_early.
    // tavo_hal_resources_deinit_early: GPIO ports A-J off and held in reset.
    tavo_hal_dma_deinit_early();
    tavo_hal_bus_deinit_early();
    tavo_hal_clock_deinit_early();
}
