#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills buf with words of the random number generator, which starts on first use; false when
 * the generator reports a seed or clock error. Any thread. */
bool tavo_hal_random_fill(void* buf, size_t len);

#ifdef __cplusplus
}
#endif
