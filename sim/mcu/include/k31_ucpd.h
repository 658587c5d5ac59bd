// UCPD1, the USB Type-C and Power Delivery interface, with the reference manual's names. The
// model works at message level: CC states from the attached partner, whole messages in and
// out through the data registers (by DMA or by the core), hard resets both ways.
#pragma once

#include "k31_mcu.h"

struct UCPD_TypeDef {
    Reg32 CFGR1;
    Reg32 CFGR2;
    Reg32 CFGR3;
    Reg32 CR;         // hooks: TXSEND, TXHRST, detectors, receiver
    Reg32 IMR;
    Reg32 SR;         // read-only
    Reg32 ICR;        // hook: clears SR flags
    Reg32 TX_ORDSETR;
    Reg32 TX_PAYSZR;
    Reg32 TXDR;       // hook: one byte of the message being sent
    Reg32 RX_ORDSETR;
    Reg32 RX_PAYSZR;
    Reg32 RXDR;       // hook: reading takes the byte
    Reg32 RX_ORDEXTR1;
    Reg32 RX_ORDEXTR2;
};

#define UCPD_CFGR1_HBITCLKDIV_Pos 0u
#define UCPD_CFGR1_HBITCLKDIV (0x3Fu << UCPD_CFGR1_HBITCLKDIV_Pos)
#define UCPD_CFGR1_IFRGAP_Pos 6u
#define UCPD_CFGR1_IFRGAP (0x1Fu << UCPD_CFGR1_IFRGAP_Pos)
#define UCPD_CFGR1_TRANSWIN_Pos 11u
#define UCPD_CFGR1_TRANSWIN (0x1Fu << UCPD_CFGR1_TRANSWIN_Pos)
#define UCPD_CFGR1_PSC_UCPDCLK_Pos 17u
#define UCPD_CFGR1_PSC_UCPDCLK (7u << UCPD_CFGR1_PSC_UCPDCLK_Pos)
#define UCPD_CFGR1_RXORDSETEN_Pos 20u
#define UCPD_CFGR1_RXORDSETEN (0x1FFu << UCPD_CFGR1_RXORDSETEN_Pos)
#define UCPD_CFGR1_RXORDSETEN_SOP (1u << 20)
#define UCPD_CFGR1_RXORDSETEN_HRST (1u << 23)
#define UCPD_CFGR1_TXDMAEN (1u << 29)
#define UCPD_CFGR1_RXDMAEN (1u << 30)
#define UCPD_CFGR1_UCPDEN (1u << 31)

#define UCPD_CR_TXMODE_Pos 0u
#define UCPD_CR_TXMODE (3u << UCPD_CR_TXMODE_Pos)
#define UCPD_CR_TXSEND (1u << 2)
#define UCPD_CR_TXHRST (1u << 3)
#define UCPD_CR_RXMODE (1u << 4)
#define UCPD_CR_PHYRXEN (1u << 5)
#define UCPD_CR_PHYCCSEL (1u << 6)   // 0: CC1, 1: CC2
#define UCPD_CR_ANASUBMODE_Pos 7u
#define UCPD_CR_ANASUBMODE (3u << UCPD_CR_ANASUBMODE_Pos)
#define UCPD_CR_ANAMODE (1u << 9)    // 1: sink (Rd)
#define UCPD_CR_CCENABLE_Pos 10u
#define UCPD_CR_CCENABLE (3u << UCPD_CR_CCENABLE_Pos)
#define UCPD_CR_CC1TCDIS (1u << 20)
#define UCPD_CR_CC2TCDIS (1u << 21)

#define UCPD_SR_TXIS (1u << 0)
#define UCPD_SR_TXMSGDISC (1u << 1)
#define UCPD_SR_TXMSGSENT (1u << 2)
#define UCPD_SR_TXMSGABT (1u << 3)
#define UCPD_SR_HRSTDISC (1u << 4)
#define UCPD_SR_HRSTSENT (1u << 5)
#define UCPD_SR_TXUND (1u << 6)
#define UCPD_SR_RXNE (1u << 8)
#define UCPD_SR_RXORDDET (1u << 9)
#define UCPD_SR_RXHRSTDET (1u << 10)
#define UCPD_SR_RXOVR (1u << 11)
#define UCPD_SR_RXMSGEND (1u << 12)
#define UCPD_SR_RXERR (1u << 13)
#define UCPD_SR_TYPECEVT1 (1u << 14)
#define UCPD_SR_TYPECEVT2 (1u << 15)
#define UCPD_SR_TYPEC_VSTATE_CC1_Pos 16u
#define UCPD_SR_TYPEC_VSTATE_CC1 (3u << UCPD_SR_TYPEC_VSTATE_CC1_Pos)
#define UCPD_SR_TYPEC_VSTATE_CC2_Pos 18u
#define UCPD_SR_TYPEC_VSTATE_CC2 (3u << UCPD_SR_TYPEC_VSTATE_CC2_Pos)

// IMR and ICR use the SR bit positions of the events.
#define UCPD_IMR_TXMSGDISCIE UCPD_SR_TXMSGDISC
#define UCPD_IMR_TXMSGSENTIE UCPD_SR_TXMSGSENT
#define UCPD_IMR_HRSTSENTIE UCPD_SR_HRSTSENT
#define UCPD_IMR_RXORDDETIE UCPD_SR_RXORDDET
#define UCPD_IMR_RXHRSTDETIE UCPD_SR_RXHRSTDET
#define UCPD_IMR_RXOVRIE UCPD_SR_RXOVR
#define UCPD_IMR_RXMSGENDIE UCPD_SR_RXMSGEND
#define UCPD_IMR_TYPECEVT1IE UCPD_SR_TYPECEVT1
#define UCPD_IMR_TYPECEVT2IE UCPD_SR_TYPECEVT2
#define UCPD_ICR_MASK 0x0000FCFEu

#define UCPD_ORDSET_SOP 0u
#define UCPD_ORDSET_HARD_RESET 5u
// The ordered-set words as TX_ORDSETR takes them (K-codes of the four symbols).
#define UCPD_TX_ORDSET_SOP 0x0008E318u
#define UCPD_TX_ORDSET_HARD_RESET 0x0006E4D5u

// GPDMA1 request lines.
#define UCPD1_RX_DMA_REQUEST 104u
#define UCPD1_TX_DMA_REQUEST 105u

#define RCC_APB1ENR2_UCPD1EN (1u << 23)
#define RCC_AHB1ENR_CRCEN (1u << 12)

UCPD_TypeDef* k31_ucpd1(void);
#define UCPD1 (k31_ucpd1())
