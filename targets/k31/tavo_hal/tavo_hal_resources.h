/*
 * Offers the board's pins as shared constants, each a port with a one-bit pin mask, and the calls
 * that ready the ports for them. Code passes a constant's address to the GPIO functions, so a
 * pin's place on the board is written down once. The early set-up must run before the first pin is
 * configured.
 */
#pragma once

#include "tavo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every pin of the board, once. */
extern const GpioPin gpio_log_usart_tx;
extern const GpioPin gpio_log_usart_rx;
extern const GpioPin gpio_usart1_tx;
extern const GpioPin gpio_usart1_rx;
extern const GpioPin gpio_usart1_rts;
extern const GpioPin gpio_usart1_cts;
extern const GpioPin gpio_usart2_tx;
extern const GpioPin gpio_usart2_rx;
/* Driven low for 20 ms to reset the coprocessor, then released to analog. */
extern const GpioPin gpio_917_rst;
/* Held low across that reset to enter the bootloader, and released only after a further 150 ms. */
extern const GpioPin gpio_917_swo;
extern const GpioPin gpio_917_irq;
extern const GpioPin gpio_audio_en; /* the same pin as gpio_917_swo */
/* The three I2S pins are switched to the SAI's alternate function during audio initialisation. */
extern const GpioPin gpio_i2s_sck;
extern const GpioPin gpio_i2s_fs;
extern const GpioPin gpio_i2s_sd;
extern const GpioPin gpio_i2c_scl;
extern const GpioPin gpio_i2c_sda;
extern const GpioPin gpio_back_display_spi_sclk;
extern const GpioPin gpio_back_display_spi_sdin;
extern const GpioPin gpio_back_display_cs;
extern const GpioPin gpio_back_display_dc;
extern const GpioPin gpio_back_display_fr;
extern const GpioPin gpio_back_display_vcc_en;
extern const GpioPin gpio_front_display_dclk_ospi_clk;
extern const GpioPin gpio_front_display_sdi_ospi_d0;
extern const GpioPin gpio_front_display_le_ospi_d1;
extern const GpioPin gpio_front_display_gclk;
extern const GpioPin gpio_front_display_scan_latch;
extern const GpioPin gpio_front_display_scan_clk;
extern const GpioPin gpio_front_display_scan_sdi;
extern const GpioPin gpio_front_display_power_en;
extern const GpioPin gpio_sd_card_ck;
extern const GpioPin gpio_sd_card_cmd;
extern const GpioPin gpio_sd_card_d0;
extern const GpioPin gpio_sd_card_d1;
extern const GpioPin gpio_sd_card_d2;
extern const GpioPin gpio_sd_card_d3;
extern const GpioPin gpio_usb_dm;
extern const GpioPin gpio_usb_dp;
extern const GpioPin gpio_ucpd_cc1;
extern const GpioPin gpio_ucpd_cc2;
extern const GpioPin gpio_bq25798_irq;

/* Clocks of GPIO ports A-J and the sixteen EXTI vectors (level 10, enabled). */
void tavo_hal_resources_init_early(void);
/* GPIO ports A-J disabled and held in reset. */
void tavo_hal_resources_deinit_early(void);

#ifdef __cplusplus
}
#endif
