/* The input test: counts short presses of Ok and Start, sums the encoder's steps and names the
 * last mode-switch position on the back display. It pins itself in the desktop while it runs,
 * so a switch move is only shown; a short Back zeroes everything, a long Back ends it. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t input_test_app(void* args);

#ifdef __cplusplus
}
#endif
