/* The message application: its argument (or "Hello There") on the front display until a short
 * Back. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t message_app(void* arg);

#ifdef __cplusplus
}
#endif
