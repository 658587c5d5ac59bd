#pragma once

#include <stdbool.h>

#include "tavo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The front display's supply pin: a push-pull output whose EXTI line hears every level change
 * it or the supply causes. */
void tavo_hal_display_power_pin_init(void);
bool tavo_hal_display_power_pin_read(void);
void tavo_hal_display_power_enable(void);
void tavo_hal_display_power_disable(void);
void tavo_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context);
void tavo_hal_display_power_pin_interrupt_enable(void);
void tavo_hal_display_power_pin_interrupt_disable(void);

#ifdef __cplusplus
}
#endif
