/*
 * Forwards each call to the BH1730 driver and returns its result unchanged, keeping no state; only
 * the raw read makes a choice, taking the data channel from the wavelength.
 */
#include "tavo_hal_light.h"

#include <bh1730.h>

bool tavo_hal_light_sensor_init(TavoHalI2cBusHandle* handle) {
    return bh1730_init(handle);
}

bool tavo_hal_light_sensor_read_raw(TavoHalI2cBusHandle* handle, TavoHalLightSensorLightWavelength wavelength,
                                    uint16_t* value) {
    switch(wavelength) {
    case TavoHalLightSensorLightWavelength600nm:
        return bh1730_read_raw_data0(handle, value);
    case TavoHalLightSensorLightWavelength840nm:
        return bh1730_read_raw_data1(handle, value);
    }
    // A value outside the two enumerators ends here, with *value left unwritten.
    return false;
}

bool tavo_hal_light_sensor_read_lux(TavoHalI2cBusHandle* handle, float* lux) {
    return bh1730_read_lux(handle, lux);
}
