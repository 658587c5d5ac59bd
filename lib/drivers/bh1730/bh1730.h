#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "tavo_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ROHM BH1730FVC ambient light sensor. Every call acquires and releases `handle`. */
bool bh1730_init(TavoHalI2cBusHandle* handle);
bool bh1730_read_raw_data0(TavoHalI2cBusHandle* handle, uint16_t* value);
bool bh1730_read_raw_data1(TavoHalI2cBusHandle* handle, uint16_t* value);
/* Illuminance in lux, never negative; `lux` is left untouched on failure. */
bool bh1730_read_lux(TavoHalI2cBusHandle* handle, float* lux);

#ifdef __cplusplus
}
#endif
