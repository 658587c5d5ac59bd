/* The work/rest timer application: started by the desktop for the switch position Vimo. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t vimo_app(void* arg);

#ifdef __cplusplus
}
#endif
