#pragma once

#include "tavo_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* I2C1: the light sensor and the charger. */
extern TavoHalI2cBus tavo_hal_i2c_bus_1;
extern TavoHalI2cBusHandle tavo_hal_i2c_handle_1;

#ifdef __cplusplus
}
#endif
