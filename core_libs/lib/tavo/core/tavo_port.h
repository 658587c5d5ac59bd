#pragma once

/* What the runtime asks of the core it runs on (the simulated one, see tavo_port.cpp). */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

bool tavo_port_is_isr(void);
/* Exception number of the running handler; meaningful only in an interrupt. */
uint32_t tavo_port_get_exception_number(void);
bool tavo_port_is_primask_set(void);
void tavo_port_disable_interrupts(void);
void tavo_port_enable_interrupts(void);
bool tavo_port_is_debugger_attached(void);
/* From now on a SIGABRT on a firmware thread (the host library's abort) is the crash
 * "AbortHandler", as the firmware's own abort is. */
void tavo_port_catch_abort(void);
/* Stops the device for good: the process ends with the crash status, or stays halted when the
 * simulator was asked to wait for a debugger. */
__attribute__((noreturn)) void tavo_port_halt(void);

#ifdef __cplusplus
}
#endif
