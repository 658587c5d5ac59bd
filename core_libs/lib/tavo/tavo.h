#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the runtime before the kernel runs: the thread scrub queue, the log and the
 * record registry. */
void tavo_init(void);
/* Starts the kernel scheduler; returns only when the kernel fails to start. */
void tavo_run(void);
/* Runs the thread scrubber for ever. */
__attribute__((noreturn)) void tavo_background(void);

#ifdef __cplusplus
}
#endif
