// SPI1 with the reference manual's names. Each byte written to the transmit data register goes
// to the board's SPI devices (sim/board), which sample their chip-select and data/command pins.
// The transmit register takes one frame per write (the 8-bit access of the device).
#pragma once

#include "k31_mcu.h"

struct SPI_TypeDef {
    Reg32 CR1;     // hook: SPE, CSTART
    Reg32 CR2;
    Reg32 CFG1;
    Reg32 CFG2;
    Reg32 IER;
    Reg32 SR;      // hooks: TXP, TXC, OVR
    Reg32 IFCR;    // hook: clears SR flags
    Reg32 AUTOCR;
    Reg32 TXDR;    // hook: one frame
    Reg32 RXDR;
    Reg32 CRCPOLY;
    Reg32 TXCRC;
    Reg32 RXCRC;
    Reg32 UDRDR;
};

#define SPI_CR1_SPE (1u << 0)
#define SPI_CR1_MASRX (1u << 8)
#define SPI_CR1_CSTART (1u << 9)
#define SPI_CR1_CSUSP (1u << 10)
#define SPI_CR1_SSI (1u << 12)

#define SPI_CFG1_DSIZE_Pos 0u
#define SPI_CFG1_DSIZE (0x1Fu << SPI_CFG1_DSIZE_Pos)
#define SPI_CFG1_CRCSIZE_Pos 16u
#define SPI_CFG1_CRCSIZE (0x1Fu << SPI_CFG1_CRCSIZE_Pos)
#define SPI_CFG1_CRCEN (1u << 22)
#define SPI_CFG1_MBR_Pos 28u
#define SPI_CFG1_MBR (7u << SPI_CFG1_MBR_Pos)

#define SPI_CFG2_COMM_Pos 17u
#define SPI_CFG2_COMM (3u << SPI_CFG2_COMM_Pos)
#define SPI_CFG2_MASTER (1u << 22)
#define SPI_CFG2_LSBFRST (1u << 23)
#define SPI_CFG2_CPHA (1u << 24)
#define SPI_CFG2_CPOL (1u << 25)
#define SPI_CFG2_SSM (1u << 26)

#define SPI_SR_RXP (1u << 0)
#define SPI_SR_TXP (1u << 1)
#define SPI_SR_EOT (1u << 3)
#define SPI_SR_TXTF (1u << 4)
#define SPI_SR_OVR (1u << 6)
#define SPI_SR_MODF (1u << 9)
#define SPI_SR_TXC (1u << 12)

#define SPI_IFCR_EOTC (1u << 3)
#define SPI_IFCR_TXTFC (1u << 4)
#define SPI_IFCR_OVRC (1u << 6)
#define SPI_IFCR_MODFC (1u << 9)

#define RCC_APB2ENR_SPI1EN (1u << 12)

SPI_TypeDef* k31_spi1(void);
#define SPI1 (k31_spi1())
