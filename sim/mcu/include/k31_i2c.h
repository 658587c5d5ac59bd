// I2C1 with the reference manual's names. Register traffic becomes transactions on the board's
// I2C devices (sim/board): START with an address nobody answers ends in NACKF and STOPF; bytes
// move at the bus rate the timing register selects (400 kHz as configured here).
#pragma once

#include "k31_mcu.h"

struct I2C_TypeDef {
    Reg32 CR1;      // hook: clearing PE resets the state machine
    Reg32 CR2;      // hook: START, STOP and NBYTES drive the transaction
    Reg32 OAR1;
    Reg32 OAR2;
    Reg32 TIMINGR;
    Reg32 TIMEOUTR;
    Reg32 ISR;      // hooks: state flags
    Reg32 ICR;      // hook: clears ISR flags
    Reg32 PECR;
    Reg32 RXDR;     // hook: reading takes the received byte
    Reg32 TXDR;     // hook: writing sends a byte
    Reg32 AUTOCR;
};

#define I2C_CR1_PE (1u << 0)
#define I2C_CR1_DNF_Pos 8u
#define I2C_CR1_DNF (0xFu << I2C_CR1_DNF_Pos)
#define I2C_CR1_ANFOFF (1u << 12)
#define I2C_CR1_NOSTRETCH (1u << 17)
#define I2C_CR1_GCEN (1u << 19)

#define I2C_CR2_SADD_Pos 0u
#define I2C_CR2_SADD (0x3FFu << I2C_CR2_SADD_Pos)
#define I2C_CR2_RD_WRN (1u << 10)
#define I2C_CR2_ADD10 (1u << 11)
#define I2C_CR2_HEAD10R (1u << 12)
#define I2C_CR2_START (1u << 13)
#define I2C_CR2_STOP (1u << 14)
#define I2C_CR2_NACK (1u << 15)
#define I2C_CR2_NBYTES_Pos 16u
#define I2C_CR2_NBYTES (0xFFu << I2C_CR2_NBYTES_Pos)
#define I2C_CR2_RELOAD (1u << 24)
#define I2C_CR2_AUTOEND (1u << 25)

#define I2C_OAR1_OA1 0x3FFu
#define I2C_OAR1_OA1MODE (1u << 10)
#define I2C_OAR1_OA1EN (1u << 15)
#define I2C_OAR2_OA2EN (1u << 15)

#define I2C_ISR_TXE (1u << 0)
#define I2C_ISR_TXIS (1u << 1)
#define I2C_ISR_RXNE (1u << 2)
#define I2C_ISR_NACKF (1u << 4)
#define I2C_ISR_STOPF (1u << 5)
#define I2C_ISR_TC (1u << 6)
#define I2C_ISR_TCR (1u << 7)
#define I2C_ISR_BERR (1u << 8)
#define I2C_ISR_ARLO (1u << 9)
#define I2C_ISR_BUSY (1u << 15)

#define I2C_ICR_NACKCF (1u << 4)
#define I2C_ICR_STOPCF (1u << 5)
#define I2C_ICR_BERRCF (1u << 8)
#define I2C_ICR_ARLOCF (1u << 9)

// The kernel clock of I2C1 (RCC CCIPR1 I2C1SEL): 0 = PCLK1.
#define RCC_CCIPR1_I2C1SEL_Pos 10u
#define RCC_CCIPR1_I2C1SEL (3u << RCC_CCIPR1_I2C1SEL_Pos)
#define RCC_APB1ENR1_I2C1EN (1u << 21)

I2C_TypeDef* k31_i2c1(void);
#define I2C1 (k31_i2c1())
