/* The light sensor test: the sensor's raw 600 nm and 840 nm counts, the instant and mean lux
 * and the light level the light sensor service publishes, on the back display, refreshed every
 * 16 ms. A short Back ends it. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t light_sensor_test_app(void* args);

#ifdef __cplusplus
}
#endif
