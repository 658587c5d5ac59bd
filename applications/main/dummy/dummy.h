/* The dummy application: one text centred on both displays. Started with a text (the Status
 * and Off positions of the mode switch) it shows that and ignores Back; without one it shows
 * "Hello There" and Back ends it. Start plays the test sound. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t dummy_app(void* arg);

#ifdef __cplusplus
}
#endif
