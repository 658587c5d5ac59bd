/*
 * Holds the board's pin table and brings up what pins depend on: the port clocks and the EXTI
 * interrupts. The early set-up has to come before any pin is configured, because it also clocks
 * the power controller that pin set-ups write to. It then gives each of the EXTI lines its
 * handler, priority and enable, taking the handlers from a table defined by the GPIO code. The
 * early teardown undoes only the port clocks.
 */
#include "tavo_hal_resources.h"

#include <array>

#include <k31_ll.h>

#include "tavo_hal_bus.h"

// Indexed by line number, which is the pin number, so a handler serves that pin number on
// whichever port is in use.
extern const std::array<void (*)(void), GPIO_PIN_COUNT> tavo_hal_gpio_exti_vectors;

namespace {

constexpr uint16_t pin(uint32_t number) {
    // Turns a pin number into its one-bit mask: 7 gives 0x80. Numbers run from 0 to 15, as the
    // result has 16 bits.
    return static_cast<uint16_t>(1U << number);
}

constexpr uint32_t tavo_hal_resources_exti_level = 10;

} // namespace

// The header's extern declarations give these constants external linkage; without them a
// namespace-scope const would be private to this source in C++.
const GpioPin gpio_log_usart_tx = {GPIOC, pin(3)};
const GpioPin gpio_log_usart_rx = {GPIOC, pin(2)};
const GpioPin gpio_usart1_tx = {GPIOB, pin(6)};
const GpioPin gpio_usart1_rx = {GPIOB, pin(7)};
const GpioPin gpio_usart1_rts = {GPIOB, pin(3)};
const GpioPin gpio_usart1_cts = {GPIOB, pin(4)};
const GpioPin gpio_usart2_tx = {GPIOA, pin(2)};
const GpioPin gpio_usart2_rx = {GPIOA, pin(3)};
const GpioPin gpio_917_rst = {GPIOA, pin(4)};
const GpioPin gpio_917_swo = {GPIOC, pin(7)};
const GpioPin gpio_917_irq = {GPIOC, pin(6)};
// Port C pin 7 again, so whatever drives the amplifier's enable also drives gpio_917_swo.
const GpioPin gpio_audio_en = {GPIOC, pin(7)};
const GpioPin gpio_i2s_sck = {GPIOA, pin(8)};
const GpioPin gpio_i2s_fs = {GPIOA, pin(9)};
const GpioPin gpio_i2s_sd = {GPIOA, pin(10)};
const GpioPin gpio_i2c_scl = {GPIOB, pin(8)};
const GpioPin gpio_i2c_sda = {GPIOB, pin(9)};
const GpioPin gpio_back_display_spi_sclk = {GPIOA, pin(5)};
const GpioPin gpio_back_display_spi_sdin = {GPIOA, pin(7)};
const GpioPin gpio_back_display_cs = {GPIOA, pin(6)};
const GpioPin gpio_back_display_dc = {GPIOC, pin(4)};
const GpioPin gpio_back_display_fr = {GPIOC, pin(5)};
const GpioPin gpio_back_display_vcc_en = {GPIOA, pin(0)};
const GpioPin gpio_front_display_dclk_ospi_clk = {GPIOB, pin(10)};
const GpioPin gpio_front_display_sdi_ospi_d0 = {GPIOB, pin(1)};
const GpioPin gpio_front_display_le_ospi_d1 = {GPIOB, pin(0)};
const GpioPin gpio_front_display_gclk = {GPIOB, pin(2)};
const GpioPin gpio_front_display_scan_latch = {GPIOA, pin(1)};
const GpioPin gpio_front_display_scan_clk = {GPIOB, pin(13)};
const GpioPin gpio_front_display_scan_sdi = {GPIOC, pin(1)};
const GpioPin gpio_front_display_power_en = {GPIOB, pin(12)};
const GpioPin gpio_sd_card_ck = {GPIOC, pin(12)};
const GpioPin gpio_sd_card_cmd = {GPIOD, pin(2)};
const GpioPin gpio_sd_card_d0 = {GPIOC, pin(8)};
const GpioPin gpio_sd_card_d1 = {GPIOC, pin(9)};
const GpioPin gpio_sd_card_d2 = {GPIOC, pin(10)};
const GpioPin gpio_sd_card_d3 = {GPIOC, pin(11)};
const GpioPin gpio_usb_dm = {GPIOA, pin(11)};
const GpioPin gpio_usb_dp = {GPIOA, pin(12)};
const GpioPin gpio_ucpd_cc1 = {GPIOA, pin(15)};
const GpioPin gpio_ucpd_cc2 = {GPIOB, pin(15)};
const GpioPin gpio_bq25798_irq = {GPIOC, pin(0)};

void tavo_hal_resources_init_early(void) {
    // Counts through the enumerators, so the GPIO buses must stay consecutive from A to J.
    for(uint32_t bus = TavoHalBusGPIOA; bus <= TavoHalBusGPIOJ; bus++) {
        tavo_hal_bus_enable(static_cast<TavoHalBus>(bus));
    }
    // Pin set-ups mirror their pulls into the power controller, which drops writes unclocked.
    tavo_hal_bus_enable(TavoHalBusPWR);
    for(uint32_t line = 0; line < GPIO_PIN_COUNT; line++) {
        // The first 16 vectors belong to the core's exceptions, so interrupt number 0 sits at
        // vector 16. Handler and priority are set before the enable, so that an interrupt already
        // pending meets both.
        const IRQn_Type irq = EXTI_IRQn(line);
        // The start-up code's vector table holds these on the device.
        k31_set_vector(16U + static_cast<uint32_t>(irq), tavo_hal_gpio_exti_vectors[line]);
        NVIC_SetPriority(irq, tavo_hal_resources_exti_level);
        NVIC_EnableIRQ(irq);
    }
}

void tavo_hal_resources_deinit_early(void) {
    // The power controller's clock and the EXTI interrupts stay on.
    for(uint32_t bus = TavoHalBusGPIOA; bus <= TavoHalBusGPIOJ; bus++) {
        tavo_hal_bus_disable(static_cast<TavoHalBus>(bus));
    }
}
