#include "tavo_hal_power.h"

#include <FreeRTOS.h>
#include <task.h>

#include <k31_mcu.h>

#include "tavo_crash.h"
#include "tavo_hal_cortex.h"
#include "tavo_hal_resources.h"
#include "tavo_hal_serial_control.h"
#include "tavo_kernel.h"

namespace {

constexpr uint32_t tavo_hal_power_917_reset_ms = 20;
constexpr uint32_t tavo_hal_power_917_bootloader_ms = 150;

uint8_t tavo_hal_power_insomnia;

void tavo_hal_power_pin_write(const GpioPin* gpio, bool high) {
    gpio->port->BSRR = high ? gpio->pin : static_cast<uint32_t>(gpio->pin) << 16;
}

} // namespace

void tavo_hal_power_reset(void) {
    // What the log said last before the reset reaches the console.
    tavo_hal_serial_control_log_flush();
    tavo_hal_cortex_system_reset();
}

void tavo_hal_power_reset_917(bool to_dfu) {
    tavo_hal_power_pin_write(&gpio_917_swo, true);
    tavo_hal_power_pin_write(&gpio_917_rst, true);
    tavo_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
    tavo_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
    if(to_dfu) tavo_hal_power_pin_write(&gpio_917_swo, false);
    tavo_hal_power_pin_write(&gpio_917_rst, false);
    tavo_delay_ms(tavo_hal_power_917_reset_ms);
    tavo_hal_power_pin_write(&gpio_917_rst, true);
    if(to_dfu) tavo_delay_ms(tavo_hal_power_917_bootloader_ms);
    tavo_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
    tavo_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
}

void tavo_hal_power_insomnia_enter(void) {
    TavoCriticalGuard guard;
    tavo_check(tavo_hal_power_insomnia < UINT8_MAX);
    tavo_hal_power_insomnia++;
}

void tavo_hal_power_insomnia_exit(void) {
    TavoCriticalGuard guard;
    tavo_check(tavo_hal_power_insomnia > 0);
    tavo_hal_power_insomnia--;
}

bool tavo_hal_power_sleep_available(void) {
    return tavo_hal_power_insomnia == 0;
}

// The kernel's idle hook. No low-power mode on this target and the tick is never suppressed.
// The device waits for an interrupt here while insomnia is held; on this core the kernel's idle
// wait right after the hook is that wait (it also steps the tick over idle time, which a wait
// in the hook would bypass), so the idle blocks whatever insomnia says.
extern "C" void vPortSuppressTicksAndSleep(TickType_t expected_idle_ticks) {
    (void)expected_idle_ticks;
}
