/* The settings application: the volume and the brightness of both displays, drawn the same on
 * both displays. It stores nothing itself (the audio and display services keep their settings)
 * and never ends by itself: it runs until the loader stops it. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t settings_app(void* arg);

#ifdef __cplusplus
}
#endif
