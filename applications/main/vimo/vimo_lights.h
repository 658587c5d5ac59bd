/* The application's status-light colours. Apart from the rest of the application because the
 * status lights' colour record and the widgets' colour share one name. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StatusLights StatusLights;

typedef enum : uint32_t {
    VimoStatusLightsTypeOff = 0,
    VimoStatusLightsTypeWork = 1,
    VimoStatusLightsTypeRest = 2,
    VimoStatusLightsTypeMax = 3,
} VimoStatusLightsType;

/* The record "status_lights". */
StatusLights* vimo_lights_open(void);
void vimo_lights_close(void);
void vimo_lights_send(StatusLights* status_lights, VimoStatusLightsType type);

#ifdef __cplusplus
}
#endif
