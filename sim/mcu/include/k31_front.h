// The front matrix's peripherals with the reference manual's names: OCTOSPI1 and its I/O
// manager (the LED drivers' serial stream), the scan timer TIM5 and the GCLK timer TIM8, and
// SPI2 (the row shift register). Each is inert while its bus clock is off.
#pragma once

#include "k31_spi.h"

// ---------------------------------------------------------------- OCTOSPI1

struct OCTOSPI_TypeDef {
    Reg32 CR;      // hook: EN, FMODE, DMAEN, ABORT
    Reg32 DCR1;
    Reg32 DCR2;    // PRESCALER: the bus clock divider
    Reg32 DCR3;
    Reg32 DCR4;
    Reg32 SR;      // hook: BUSY while bytes are being clocked out
    Reg32 FCR;
    Reg32 DLR;
    Reg32 AR;
    Reg32 DR;      // hook: one byte per access (the data phase of an indirect write)
    Reg32 CCR;
    Reg32 TCR;
    Reg32 IR;
    Reg32 ABR;
    Reg32 WCCR;
    Reg32 WTCR;
    Reg32 WIR;
    Reg32 WABR;
};

#define OCTOSPI_CR_EN (1u << 0)
#define OCTOSPI_CR_ABORT (1u << 1)
#define OCTOSPI_CR_DMAEN (1u << 2)
#define OCTOSPI_CR_FMODE_Pos 28u
#define OCTOSPI_CR_FMODE (3u << OCTOSPI_CR_FMODE_Pos)
#define OCTOSPI_DCR1_DEVSIZE_Pos 16u
#define OCTOSPI_DCR1_DEVSIZE (0x1Fu << OCTOSPI_DCR1_DEVSIZE_Pos)
#define OCTOSPI_DCR1_MTYP_Pos 24u
#define OCTOSPI_DCR1_MTYP (7u << OCTOSPI_DCR1_MTYP_Pos)
#define OCTOSPI_DCR2_PRESCALER_Pos 0u
#define OCTOSPI_DCR2_PRESCALER (0xFFu << OCTOSPI_DCR2_PRESCALER_Pos)
#define OCTOSPI_SR_TCF (1u << 1)
#define OCTOSPI_SR_BUSY (1u << 5)
#define OCTOSPI_CCR_IMODE (7u << 0)
#define OCTOSPI_CCR_ADMODE (7u << 8)
#define OCTOSPI_CCR_ABMODE (7u << 16)
#define OCTOSPI_CCR_DMODE_Pos 24u
#define OCTOSPI_CCR_DMODE (7u << OCTOSPI_CCR_DMODE_Pos)
#define OCTOSPI_TCR_DCYC (0x1Fu << 0)

struct OCTOSPIM_TypeDef {
    Reg32 CR;
    Reg32 PCR[8];
};

#define OCTOSPIM_PCR_CLKEN (1u << 0)
#define OCTOSPIM_PCR_DQSEN (1u << 4)
#define OCTOSPIM_PCR_IOLEN (1u << 16)
#define OCTOSPIM_PCR_IOLSRC (3u << 17)

#define RCC_AHB2ENR2_OCTOSPI1EN (1u << 4)
#define RCC_AHB2ENR1_OCTOSPIMEN (1u << 21)

OCTOSPI_TypeDef* k31_octospi1(void);
OCTOSPIM_TypeDef* k31_octospim(void);
#define OCTOSPI1 (k31_octospi1())
#define OCTOSPIM (k31_octospim())

// GPDMA request line and trigger inputs of the front matrix.
#define LL_GPDMA1_REQUEST_SPI2_TX 9u
#define LL_GPDMA1_REQUEST_OCTOSPI1 40u
#define LL_GPDMA1_TRIGGER_TIM5_TRGO 46u

// ---------------------------------------------------------------- TIM5, TIM8

struct TIM_TypeDef {
    Reg32 CR1;    // hook: CEN starts and stops counting
    Reg32 CR2;
    Reg32 SMCR;
    Reg32 DIER;   // hook: CC1IE arms the channel 1 compare event
    Reg32 SR;     // hook: write zero to clear
    Reg32 EGR;
    Reg32 CCMR1;
    Reg32 CCMR2;
    Reg32 CCER;
    Reg32 CNT;
    Reg32 PSC;
    Reg32 ARR;
    Reg32 RCR;
    Reg32 CCR1;
    Reg32 CCR2;
    Reg32 CCR3;
    Reg32 CCR4;
    Reg32 BDTR;
};

#define TIM_CR1_CEN (1u << 0)
#define TIM_CR1_OPM (1u << 3)
#define TIM_CR1_DIR (1u << 4)
#define TIM_CR1_CKD (3u << 8)
#define TIM_CR1_ARPE (1u << 7)
#define TIM_CR2_MMS_Pos 4u
#define TIM_CR2_MMS (7u << TIM_CR2_MMS_Pos)
#define TIM_TRGO_UPDATE (2u << TIM_CR2_MMS_Pos)
#define TIM_SMCR_SMS (7u | (1u << 16))
#define TIM_SMCR_SMS_TRIGGER 6u
#define TIM_SMCR_TS_Pos 4u
#define TIM_SMCR_TS ((7u << 4) | (3u << 20))
// Trigger input selection 8 of the timer's encoding (its high bits sit apart from the low ones).
#define TIM_SMCR_TS_ITR8 (1u << 20)
#define TIM_DIER_CC1IE (1u << 1)
#define TIM_SR_UIF (1u << 0)
#define TIM_SR_CC1IF (1u << 1)
#define TIM_EGR_UG (1u << 0)
#define TIM_CCMR1_OC1M (7u << 4)
#define TIM_CCMR1_OC2M (7u << 12)
#define TIM_CCMR1_OC1PE (1u << 3)
#define TIM_CCMR1_OC2PE (1u << 11)
#define TIM_CCMR2_OC4M (7u << 12)
#define TIM_CCMR2_OC4PE (1u << 11)
#define TIM_OCMODE_TOGGLE 3u
#define TIM_OCMODE_PWM1 6u
#define TIM_CCER_CC1E (1u << 0)
#define TIM_CCER_CC1P (1u << 1)
#define TIM_CCER_CC2E (1u << 4)
#define TIM_CCER_CC2P (1u << 5)
#define TIM_CCER_CC4NE (1u << 14)
#define TIM_CCER_CC4NP (1u << 15)
#define TIM_BDTR_MOE (1u << 15)

#define TIM5_IRQn ((IRQn_Type)48)

#define RCC_APB1ENR1_TIM5EN (1u << 3)
#define RCC_APB1ENR1_SPI2EN (1u << 14)
#define RCC_APB2ENR_TIM8EN (1u << 13)

TIM_TypeDef* k31_tim5(void);
TIM_TypeDef* k31_tim8(void);
#define TIM5 (k31_tim5())
#define TIM8 (k31_tim8())

// ---------------------------------------------------------------- SPI2

#define SPI_CFG1_TXDMAEN (1u << 15)
#define SPI_CFG2_SSOE (1u << 29)

SPI_TypeDef* k31_spi2(void);
#define SPI2 (k31_spi2())
