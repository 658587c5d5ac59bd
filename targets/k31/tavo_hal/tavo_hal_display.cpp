/*
 * Switches the front display's supply through one GPIO and reports edges on that same pin.
 * Initialisation comes first because it sets the edge triggers; attaching a callback then unmasks
 * the line, and the interrupt enable and disable calls change the mask without dropping the
 * callback.
 */
#include "tavo_hal_display.h"

#include "tavo_hal_resources.h"

void tavo_hal_display_power_pin_init(void) {
    tavo_hal_gpio_init(&gpio_front_display_power_en, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
    // Leaving interrupt mode keeps the triggers while the line is still masked.
    tavo_hal_gpio_init(&gpio_front_display_power_en, GpioModeOutputPushPull, GpioPullUp, GpioSpeedLow);
}

bool tavo_hal_display_power_pin_read(void) {
    return READ_BIT(gpio_front_display_power_en.port->IDR, gpio_front_display_power_en.pin) != 0;
}

void tavo_hal_display_power_enable(void) {
    gpio_front_display_power_en.port->BSRR = gpio_front_display_power_en.pin;
}

void tavo_hal_display_power_disable(void) {
    // The upper half of BSRR clears pins, so one store drops this pin and leaves the others alone.
    gpio_front_display_power_en.port->BSRR = static_cast<uint32_t>(gpio_front_display_power_en.pin) << 16;
}

void tavo_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context) {
    tavo_hal_gpio_add_int_callback(&gpio_front_display_power_en, callback, context);
}

void tavo_hal_display_power_pin_interrupt_enable(void) {
    tavo_hal_gpio_enable_int_callback(&gpio_front_display_power_en);
}

void tavo_hal_display_power_pin_interrupt_disable(void) {
    tavo_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}
