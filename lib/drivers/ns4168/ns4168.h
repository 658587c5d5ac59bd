#pragma once

#include "tavo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Nsiway NS4168 class-D amplifier: one control pin enables it and, by a count of pulses at
 * power-up, selects its high-pass corner. */
typedef struct {
    const GpioPin* gpio_pin;
} NS4168;

typedef enum {
    Ns4168Hpf_28Hz = 1,
    Ns4168Hpf_40Hz = 3,
    Ns4168Hpf_65Hz = 4,
    Ns4168Hpf_120Hz = 5,
    Ns4168Hpf_240Hz = 6,
    Ns4168Hpf_458Hz = 7,
    Ns4168Hpf_910Hz = 8,
    Ns4168Hpf_1820Hz = 9,
    Ns4168Hpf_3500Hz = 10,
    Ns4168Hpf_6600Hz = 11,
    Ns4168Hpf_20Hz = 12,
} Ns4168Hpf;

NS4168* ns4168_alloc(const GpioPin* gpio_pin);
void ns4168_free(NS4168* ns4168);
/* Amplifier off: pin low, push-pull output. */
void ns4168_init(NS4168* ns4168);
/* Makes the pin an output again (a coprocessor restart leaves the shared pin analog), then the
 * power-up pulse train for `hpf`; returns once the amplifier has settled. */
void ns4168_power_on(NS4168* ns4168, Ns4168Hpf hpf);
void ns4168_power_off(NS4168* ns4168);

#ifdef __cplusplus
}
#endif
