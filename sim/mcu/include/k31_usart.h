// USART registers of the k31's microcontroller (USART1-3, UART4-5, USART6) with the reference
// manual's names, in FIFO mode as the hardware layer runs them, and the chip maker's baud-rate
// computation. Each instance resolves to the register block of its model in sim/mcu
// (sim/mcu/usart.hpp); instances without a model on this board halt the simulation.
#pragma once

#include "k31_mcu.h"

struct USART_TypeDef {
    Reg32 CR1;   // hooks: UE/TE/RE start the port and its acknowledge flags
    Reg32 CR2;
    Reg32 CR3;   // hooks: DMA requests, flow control
    Reg32 BRR;
    Reg32 GTPR;
    Reg32 RTOR;
    Reg32 RQR;   // hook: auto-baud, flush requests
    Reg32 ISR;   // read-only: the model's flags
    Reg32 ICR;   // hook: write one to clear ISR flags
    Reg32 RDR;   // hook: pops the receive FIFO
    Reg32 TDR;   // hook: pushes into the transmit FIFO
    Reg32 PRESC;
};

#define USART_CR1_UE (1u << 0)
#define USART_CR1_UESM (1u << 1)
#define USART_CR1_RE (1u << 2)
#define USART_CR1_TE (1u << 3)
#define USART_CR1_IDLEIE (1u << 4)
#define USART_CR1_RXNEIE_RXFNEIE (1u << 5)
#define USART_CR1_TCIE (1u << 6)
#define USART_CR1_TXEIE_TXFNFIE (1u << 7)
#define USART_CR1_PEIE (1u << 8)
#define USART_CR1_PS (1u << 9)
#define USART_CR1_PCE (1u << 10)
#define USART_CR1_WAKE (1u << 11)
#define USART_CR1_M0 (1u << 12)
#define USART_CR1_MME (1u << 13)
#define USART_CR1_CMIE (1u << 14)
#define USART_CR1_OVER8 (1u << 15)
#define USART_CR1_M1 (1u << 28)
#define USART_CR1_M (USART_CR1_M0 | USART_CR1_M1)
#define USART_CR1_FIFOEN (1u << 29)
#define USART_CR1_TXFEIE (1u << 30)
#define USART_CR1_RXFFIE (1u << 31)

#define USART_CR2_STOP_Pos 12u
#define USART_CR2_STOP (3u << USART_CR2_STOP_Pos)
#define USART_CR2_STOP_0 (1u << USART_CR2_STOP_Pos)
#define USART_CR2_STOP_1 (2u << USART_CR2_STOP_Pos)
#define USART_CR2_SWAP (1u << 15)
#define USART_CR2_ABREN (1u << 20)
#define USART_CR2_ABRMODE_Pos 21u
#define USART_CR2_ABRMODE (3u << USART_CR2_ABRMODE_Pos)

#define USART_CR3_EIE (1u << 0)
#define USART_CR3_HDSEL (1u << 3)
#define USART_CR3_DMAR (1u << 6)
#define USART_CR3_DMAT (1u << 7)
#define USART_CR3_RTSE (1u << 8)
#define USART_CR3_CTSE (1u << 9)
#define USART_CR3_CTSIE (1u << 10)
#define USART_CR3_ONEBIT (1u << 11)
#define USART_CR3_OVRDIS (1u << 12)
#define USART_CR3_TXFTIE (1u << 23)
#define USART_CR3_RXFTCFG_Pos 25u
#define USART_CR3_RXFTCFG (7u << USART_CR3_RXFTCFG_Pos)
#define USART_CR3_RXFTIE (1u << 28)
#define USART_CR3_TXFTCFG_Pos 29u
#define USART_CR3_TXFTCFG (7u << USART_CR3_TXFTCFG_Pos)

#define USART_BRR_Msk 0xFFFFu

#define USART_RQR_ABRRQ (1u << 0)
#define USART_RQR_SBKRQ (1u << 1)
#define USART_RQR_MMRQ (1u << 2)
#define USART_RQR_RXFRQ (1u << 3)
#define USART_RQR_TXFRQ (1u << 4)

#define USART_ISR_PE (1u << 0)
#define USART_ISR_FE (1u << 1)
#define USART_ISR_NE (1u << 2)
#define USART_ISR_ORE (1u << 3)
#define USART_ISR_IDLE (1u << 4)
#define USART_ISR_RXNE_RXFNE (1u << 5)
#define USART_ISR_TC (1u << 6)
#define USART_ISR_TXE_TXFNF (1u << 7)
#define USART_ISR_CTSIF (1u << 9)
#define USART_ISR_CTS (1u << 10)
#define USART_ISR_ABRE (1u << 14)
#define USART_ISR_ABRF (1u << 15)
#define USART_ISR_BUSY (1u << 16)
#define USART_ISR_TEACK (1u << 21)
#define USART_ISR_REACK (1u << 22)
#define USART_ISR_TXFE (1u << 23)
#define USART_ISR_RXFF (1u << 24)
#define USART_ISR_RXFT (1u << 26)
#define USART_ISR_TXFT (1u << 27)

#define USART_ICR_PECF (1u << 0)
#define USART_ICR_FECF (1u << 1)
#define USART_ICR_NECF (1u << 2)
#define USART_ICR_ORECF (1u << 3)
#define USART_ICR_IDLECF (1u << 4)
#define USART_ICR_TXFECF (1u << 5)
#define USART_ICR_TCCF (1u << 6)
#define USART_ICR_CTSCF (1u << 9)

#define USART_PRESC_PRESCALER 0xFu

#define USART_FIFO_DEPTH 8u

// Kernel clock selection of the ports (RCC CCIPR1 for USART1-UART5, CCIPR2 for USART6):
// 0 PCLK, 1 SYSCLK, 2 HSI16, 3 LSE.
#define RCC_CCIPR1_USART1SEL_Pos 0u
#define RCC_CCIPR1_USART2SEL_Pos 2u
#define RCC_CCIPR1_USART3SEL_Pos 4u
#define RCC_CCIPR1_UART4SEL_Pos 6u
#define RCC_CCIPR1_UART5SEL_Pos 8u
#define RCC_CCIPR2_USART6SEL_Pos 24u
#define RCC_USARTSEL_Msk 3u
#define RCC_USARTSEL_SYSCLK 1u

USART_TypeDef* k31_usart(uint32_t index); // 1..6: USART1, USART2, USART3, UART4, UART5, USART6

#define USART1 (k31_usart(1))
#define USART2 (k31_usart(2))
#define USART3 (k31_usart(3))
#define UART4 (k31_usart(4))
#define UART5 (k31_usart(5))
#define USART6 (k31_usart(6))

// ---------------------------------------------------------------- baud-rate computation

#define LL_USART_OVERSAMPLING_16 0u
#define LL_USART_OVERSAMPLING_8 USART_CR1_OVER8

// The prescaler's divisors by register value.
static constexpr uint32_t k31_usart_presc_divisors[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

// BRR for a kernel clock, prescaler register value, oversampling and rate, rounded to nearest;
// with oversampling by 8 the low nibble is halved.
static inline uint32_t k31_usart_brr(uint32_t kernel_hz, uint32_t presc, uint32_t over8, uint32_t baud) {
    uint32_t clock = kernel_hz / k31_usart_presc_divisors[presc < 12 ? presc : 11];
    if (over8) {
        uint32_t div = (2u * clock + baud / 2u) / baud;
        return (div & 0xFFF0u) | ((div & 0x000Fu) >> 1);
    }
    return ((clock + baud / 2u) / baud) & USART_BRR_Msk;
}

static inline void LL_USART_SetBaudRate(USART_TypeDef* usart, uint32_t kernel_hz, uint32_t presc,
                                        uint32_t over8, uint32_t baud) {
    if (baud == 0) return;
    usart->BRR = k31_usart_brr(kernel_hz, presc, over8, baud);
}

// The rate the registers produce; 0 when BRR is below the smallest usable divisor.
static inline uint32_t k31_usart_baud(uint32_t kernel_hz, uint32_t presc, uint32_t over8, uint32_t brr) {
    uint32_t clock = kernel_hz / k31_usart_presc_divisors[presc < 12 ? presc : 11];
    if (over8) {
        uint32_t div = (brr & 0xFFF0u) | ((brr & 0x0007u) << 1);
        return div < 16u ? 0u : (2u * clock + div / 2u) / div;
    }
    return brr < 16u ? 0u : (clock + brr / 2u) / brr;
}

static inline uint32_t LL_USART_GetBaudRate(USART_TypeDef* usart, uint32_t kernel_hz,
                                            uint32_t presc, uint32_t over8) {
    return k31_usart_baud(kernel_hz, presc, over8, usart->BRR.read());
}
