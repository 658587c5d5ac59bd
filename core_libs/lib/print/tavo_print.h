#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The formatter's output function: one byte to the calling thread's standard output. */
void _putchar(char character);

#ifdef __cplusplus
}
#endif
