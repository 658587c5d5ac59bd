#include "tavo_hal.h"

#include "tavo_hal_bus.h"
#include "tavo_hal_clock.h"
#include "tavo_hal_cortex.h"
#include "tavo_hal_dma.h"
#include "tavo_hal_flash.h"
#include "tavo_hal_i2c.h"
#include "tavo_hal_interrupt.h"
#include "tavo_hal_mpu.h"
#include "tavo_hal_nvm.h"
#include "tavo_hal_os.h"
#include "tavo_hal_resources.h"
#include "tavo_hal_sdmmc.h"
#include "tavo_hal_serial_control.h"
#include "tavo_hal_spi_config.h"
#include "tavo_hal_usb.h"

// Steps of modules not yet on this target are marked where they belong in the order.

void tavo_hal_init_early(void) {
    tavo_hal_interrupt_vectors_init();
    tavo_hal_cortex_init_early();
    tavo_hal_clock_init_early();
    tavo_hal_bus_init_early();
    tavo_hal_dma_init_early();
    tavo_hal_resources_init_early();
    tavo_hal_os_init();
    tavo_hal_spi_config_init_early();
    tavo_hal_i2c_init_early();
    tavo_hal_nvm_init_early();
}

void tavo_hal_init(void) {
    tavo_hal_mpu_init();
    tavo_hal_clock_init();
    tavo_hal_nvm_init();
    tavo_hal_sdmmc_init(false);
    tavo_hal_serial_control_init();
    tavo_hal_interrupt_init();
    tavo_hal_flash_init();
    tavo_hal_spi_config_init();
    tavo_hal_i2c_init();
    tavo_hal_usb_init();
    // The SAI output follows in init_task (tavo_hal_sai_init): its module brings the
    // amplifier driver, which not every build of this layer links.
}

void tavo_hal_deinit_early(void) {
    tavo_hal_i2c_deinit_early();
    tavo_hal_resources_deinit_early();
    tavo_hal_dma_deinit_early();
    tavo_hal_bus_deinit_early();
    tavo_hal_clock_deinit_early();
}
