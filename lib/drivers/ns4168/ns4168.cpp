/*
 * Drives the amplifier's control pin: low turns it off, and power-up is a low period followed by a
 * timed run of rising edges whose count picks the high-pass corner. The timing is made of delay
 * calls, so `ns4168_power_on` holds its caller for over 10 ms.
 */
#include "ns4168.h"

#include <stdlib.h>

#include "tavo_crash.h"
#include "tavo_hal_cortex.h"

namespace {

constexpr uint32_t ns4168_reset_low_us = 120;
constexpr uint32_t ns4168_pulse_us = 5;
constexpr uint32_t ns4168_settle_us = 10000;

void ns4168_write(const NS4168* ns4168, bool high) {
    const GpioPin* pin = ns4168->gpio_pin;
    // The upper half of BSRR clears pins and the lower half sets them, so one write changes this
    // pin without a read-modify-write of the port.
    pin->port->BSRR = high ? pin->pin : static_cast<uint32_t>(pin->pin) << 16;
}

void ns4168_make_output(const NS4168* ns4168) {
    // The low level is latched first, so the pin does not start out high when it becomes an
    // output.
    ns4168_write(ns4168, false);
    tavo_hal_gpio_init_simple(ns4168->gpio_pin, GpioModeOutputPushPull);
}

} // namespace

NS4168* ns4168_alloc(const GpioPin* gpio_pin) {
    tavo_check(gpio_pin);
    NS4168* ns4168 = static_cast<NS4168*>(malloc(sizeof(NS4168)));
    ns4168->gpio_pin = gpio_pin;
    return ns4168;
}

void ns4168_free(NS4168* ns4168) {
    tavo_check(ns4168);
    free(ns4168);
}

void ns4168_init(NS4168* ns4168) {
    tavo_check(ns4168);
    ns4168_make_output(ns4168);
}

void ns4168_power_on(NS4168* ns4168, Ns4168Hpf hpf) {
    tavo_check(ns4168);
    ns4168_make_output(ns4168);
    tavo_hal_cortex_delay_us(ns4168_reset_low_us);
    ns4168_write(ns4168, true);
    // The enum value is the number of rising edges, the first already given above: 4 (65 Hz) runs
    // the loop three times, 1 (28 Hz) not at all.
    for(int pulse = 1; pulse < hpf; pulse++) {
        tavo_hal_cortex_delay_us(ns4168_pulse_us);
        ns4168_write(ns4168, false);
        tavo_hal_cortex_delay_us(ns4168_pulse_us);
        ns4168_write(ns4168, true);
    }
    tavo_hal_cortex_delay_us(ns4168_settle_us);
}

void ns4168_power_off(NS4168* ns4168) {
    tavo_check(ns4168);
    ns4168_write(ns4168, false);
}
