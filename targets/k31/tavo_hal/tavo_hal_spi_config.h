#pragma once

#include "tavo_hal_spi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SPI1: the back OLED. */
extern TavoHalSpiBus tavo_hal_spi_bus_1;
extern TavoHalSpiBusHandle tavo_hal_spi_bus_handle_back_display;
/* Master, transmit only, 8-bit, SPI mode 3, software select, clock / 2, MSB first, no CRC. */
extern const TavoHalSpiBusCfg tavo_hal_spi_preset_back_display;

void tavo_hal_spi_config_init_early(void);
void tavo_hal_spi_config_init(void);

#ifdef __cplusplus
}
#endif
