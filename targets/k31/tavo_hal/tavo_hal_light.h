#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "tavo_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TavoHalLightSensorLightWavelength600nm = 0, /* visible channel, DATA0 */
    TavoHalLightSensorLightWavelength840nm = 1, /* infrared channel, DATA1 */
} TavoHalLightSensorLightWavelength;

/* The sensor driver acquires and releases `handle` for each access: callers must not hold it
 * (the bus mutex is not recursive). */
bool tavo_hal_light_sensor_init(TavoHalI2cBusHandle* handle);
bool tavo_hal_light_sensor_read_raw(TavoHalI2cBusHandle* handle, TavoHalLightSensorLightWavelength wavelength,
                                    uint16_t* value);
bool tavo_hal_light_sensor_read_lux(TavoHalI2cBusHandle* handle, float* lux);

#ifdef __cplusplus
}
#endif
