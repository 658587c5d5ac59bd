// GPIO ports A-J and the external-interrupt controller (EXTI), with the reference manual's
// names. The ports compute their input register from the output latch, the pin modes, the pulls
// and what the board drives onto each pin (sim/board); every level change of a pin, outputs
// included, reaches the EXTI's edge detectors.
#pragma once

#include "k31_mcu.h"

struct GPIO_TypeDef {
    Reg32 MODER;   // hooks: the pin levels follow the configuration
    Reg32 OTYPER;
    Reg32 OSPEEDR;
    Reg32 PUPDR;
    Reg32 IDR;     // the pins' levels; writes ignored
    Reg32 ODR;
    Reg32 BSRR;    // write only: set (low half) and reset (high half) of ODR; reads 0
    Reg32 LCKR;
    Reg32 AFR[2];
    Reg32 BRR;     // write only: reset of ODR
    Reg32 HSLVR;
    Reg32 SECCFGR;
};

#define GPIO_MODER_INPUT 0u
#define GPIO_MODER_OUTPUT 1u
#define GPIO_MODER_ALTERNATE 2u
#define GPIO_MODER_ANALOG 3u
#define GPIO_PUPDR_NONE 0u
#define GPIO_PUPDR_UP 1u
#define GPIO_PUPDR_DOWN 2u
#define GPIO_OTYPER_PUSHPULL 0u
#define GPIO_OTYPER_OPENDRAIN 1u

#define GPIO_PIN_COUNT 16u
#define GPIO_PORT_COUNT 10u

GPIO_TypeDef* k31_gpio(uint32_t port); // 0 = A .. 9 = J

#define GPIOA (k31_gpio(0))
#define GPIOB (k31_gpio(1))
#define GPIOC (k31_gpio(2))
#define GPIOD (k31_gpio(3))
#define GPIOE (k31_gpio(4))
#define GPIOF (k31_gpio(5))
#define GPIOG (k31_gpio(6))
#define GPIOH (k31_gpio(7))
#define GPIOI (k31_gpio(8))
#define GPIOJ (k31_gpio(9))

struct EXTI_TypeDef {
    Reg32 RTSR1;     // rising trigger per line
    Reg32 FTSR1;     // falling trigger per line
    Reg32 SWIER1;    // hook: software trigger sets the rising pending flag
    Reg32 RPR1;      // hook: write one to clear
    Reg32 FPR1;      // hook: write one to clear
    Reg32 SECCFGR1;
    Reg32 PRIVCFGR1;
    Reg32 EXTICR[4]; // port of each line, one byte per line (0 = A .. 9 = J)
    Reg32 LOCKR;
    Reg32 IMR1;      // hook: unmasking a pending line raises its interrupt
    Reg32 EMR1;
};

#define EXTI_EXTICR_LINE_Pos(line) (((line) & 3u) * 8u)
#define EXTI_EXTICR_LINE_Msk(line) (0xFFu << EXTI_EXTICR_LINE_Pos(line))

EXTI_TypeDef* k31_exti(void);
#define EXTI (k31_exti())

// Lines 0-15 have one vector each: NVIC lines 11-26.
#define EXTI0_IRQn ((IRQn_Type)11)
#define EXTI_IRQn(line) ((IRQn_Type)(11 + (line)))
