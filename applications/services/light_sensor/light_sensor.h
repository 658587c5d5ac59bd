/*
 * Offers ambient light as lux or as a 0 to 10 level, either by polling the getters or by
 * subscribing to the pubsub stored under the record; the getters need the service to be running.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LIGHT_SENSOR_EVENTS "light_sensor_events"

typedef enum {
    LightSensorEventTypeLightLevelChanged = 0,
} LightSensorEventType;

typedef struct {
    LightSensorEventType type;
    uint8_t light_level; /* 0..10 */
} LightSensorEvent;

typedef enum {
    LightSensorLightWavelength600nm = 0, /* DATA0 */
    LightSensorLightWavelength840nm = 1, /* DATA1 */
} LightSensorLightWavelength;

int32_t light_sensor_srv(void* context);
/* Mean of the last five good samples, with unfilled slots counted as 10 lux. */
float light_sensor_get_lux(void);
float light_sensor_get_lux_instant(void);
uint8_t light_sensor_get_light_level(void);
bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* raw);

/* The level (0..10) a mean lux value maps to. */
uint8_t light_sensor_level_for_lux(float lux, bool logarithmic);

#ifdef __cplusplus
}
#endif
