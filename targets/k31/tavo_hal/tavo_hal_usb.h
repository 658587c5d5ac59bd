#pragma once

#include "tavo_hal_interrupt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* PHY clock and pins, controller clocks, USB supply, VBUS forced valid. */
void tavo_hal_usb_init(void);
/* Installs (or with NULL removes) the USB HS interrupt handler at priority Normal. */
void tavo_hal_usb_set_irq(TavoHalInterruptISR isr, void* context);

#ifdef __cplusplus
}
#endif
