#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* System reset; does not return. */
__attribute__((noreturn)) void tavo_hal_power_reset(void);
/* Restarts the radio coprocessor, into its bootloader when to_dfu. The amplifier's control
 * shares the strap pin and follows it meanwhile. */
void tavo_hal_power_reset_917(bool to_dfu);

/* While insomnia is held the idle task waits for interrupts. */
void tavo_hal_power_insomnia_enter(void);
void tavo_hal_power_insomnia_exit(void);
bool tavo_hal_power_sleep_available(void);

#ifdef __cplusplus
}
#endif
