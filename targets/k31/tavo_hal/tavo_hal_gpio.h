/*
 * Declares how a pin is named, configured and tied to an edge callback. A GpioPin goes to one of
 * the init functions with a mode, and the fuller forms add pull, speed and alternate function. The
 * callback functions work on the slot for the pin's number, apart from the pin's configuration.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <k31_gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One pin: its port and a mask with exactly one bit set. */
typedef struct {
    GPIO_TypeDef* port;
    /* A mask, not a number: pin 4 is stored as 0x0010, which lets the value go straight into a
       port register such as BSRR. tavo_hal_gpio_get_pin_num is there for code that needs the
       number. */
    uint16_t pin;
} GpioPin;

typedef enum {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
    GpioModeAltFunctionPushPull = 3,
    GpioModeAltFunctionOpenDrain = 4,
    GpioModeAnalog = 5,
    GpioModeInterruptRise = 6,
    GpioModeInterruptFall = 7,
    GpioModeInterruptRiseFall = 8,
    GpioModeEventRise = 9,
    GpioModeEventFall = 10,
    GpioModeEventRiseFall = 11,
} GpioMode;

typedef enum {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum {
    GpioSpeedLow = 0,
    GpioSpeedMedium = 1,
    GpioSpeedHigh = 2,
    GpioSpeedVeryHigh = 3,
} GpioSpeed;

/* Alternate functions by number and peripheral. */
typedef enum {
    /* Names that share a number are equal values, since the number picks a function slot and the
       pin decides which peripheral sits there. A switch therefore cannot list two names of one
       number. */
    GpioAltFn0MCO = 0,
    GpioAltFn0SWJ = 0,
    GpioAltFn0TRACE = 0,
    GpioAltFn1TIM1 = 1,
    GpioAltFn1TIM2 = 1,
    GpioAltFn1TIM5 = 1,
    GpioAltFn1TIM8 = 1,
    GpioAltFn1LPTIM1 = 1,
    GpioAltFn2TIM1 = 2,
    GpioAltFn2TIM2 = 2,
    GpioAltFn2TIM3 = 2,
    GpioAltFn2TIM4 = 2,
    GpioAltFn2TIM5 = 2,
    GpioAltFn3TIM1 = 3,
    GpioAltFn3TIM8 = 3,
    GpioAltFn3SPI2 = 3,
    GpioAltFn3OCTOSPI1 = 3,
    GpioAltFn3SAI1 = 3,
    GpioAltFn4I2C1 = 4,
    GpioAltFn4I2C2 = 4,
    GpioAltFn4I2C3 = 4,
    GpioAltFn4I2C4 = 4,
    GpioAltFn5SPI1 = 5,
    GpioAltFn5SPI2 = 5,
    GpioAltFn5I2C4 = 5,
    GpioAltFn6SPI3 = 6,
    GpioAltFn6MDF1 = 6,
    GpioAltFn7USART1 = 7,
    GpioAltFn7USART2 = 7,
    GpioAltFn7USART3 = 7,
    GpioAltFn7USART6 = 7,
    GpioAltFn8UART4 = 8,
    GpioAltFn8UART5 = 8,
    GpioAltFn8LPUART1 = 8,
    GpioAltFn8SDMMC1 = 8,
    GpioAltFn9FDCAN1 = 9,
    GpioAltFn9TSC = 9,
    GpioAltFn10USB = 10,
    GpioAltFn10OCTOSPI1 = 10,
    GpioAltFn10CRS = 10,
    GpioAltFn11UCPD1 = 11,
    GpioAltFn11SDMMC2 = 11,
    GpioAltFn12SDMMC1 = 12,
    GpioAltFn12FMC = 12,
    GpioAltFn12COMP1 = 12,
    GpioAltFn13SAI1 = 13,
    GpioAltFn13SAI2 = 13,
    GpioAltFn14TIM2 = 14,
    GpioAltFn14TIM15 = 14,
    GpioAltFn14TIM16 = 14,
    GpioAltFn14TIM17 = 14,
    GpioAltFn14LPTIM2 = 14,
    GpioAltFn15EVENTOUT = 15,
    /* Lies just past the real functions 0 to 15, so it cannot be mistaken for one of them. */
    GpioAltFnUnused = 16,
} GpioAltFn;

/* The context pointer given at registration comes back here, which lets one function serve several
   pins. */
typedef void (*GpioExtiCallback)(void* context);

/* The form for pins driven by a peripheral: the I2C set-up passes an alternate-function open-drain
   mode together with GpioAltFn4I2C1. */
void tavo_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn);
/* Without an alternate function; the alternate-function modes are fatal here. */
void tavo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
void tavo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);
uint8_t tavo_hal_gpio_get_pin_num(const GpioPin* gpio);

/* One slot per pin number (PA4 and PC4 share slot 4). Callbacks run in interrupt context. */
void tavo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback callback, void* context);
void tavo_hal_gpio_enable_int_callback(const GpioPin* gpio);
void tavo_hal_gpio_disable_int_callback(const GpioPin* gpio);
void tavo_hal_gpio_remove_int_callback(const GpioPin* gpio);

#ifdef __cplusplus
}
#endif
