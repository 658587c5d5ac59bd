// SAI1 with the reference manual's names. Block A transmits: frames leave at the rate its
// master-clock divider gives, shaped by FRCR and SLOTR, each enabled slot taking a sample from
// the block's FIFO, which the GPDMA fills on the block's request line (SAI1_A, 36).
#pragma once

#include "k31_mcu.h"

struct SAI_Block_TypeDef {
    Reg32 CR1;    // hook: SAIEN takes effect only with the kernel clock running
    Reg32 CR2;    // hook: FFLUSH
    Reg32 FRCR;
    Reg32 SLOTR;
    Reg32 IM;
    Reg32 SR;     // read-only: FLVL, OVRUDR, WCKCFG, FREQ
    Reg32 CLRFR;  // hook: clears SR flags
    Reg32 DR;     // hook: one sample into the FIFO
};

struct SAI_TypeDef {
    Reg32 GCR;
    SAI_Block_TypeDef A;
    SAI_Block_TypeDef B;
    Reg32 PDMCR;
    Reg32 PDMDLY;
};

#define SAI_xCR1_MODE_Pos 0u
#define SAI_xCR1_MODE (3u << SAI_xCR1_MODE_Pos)
#define SAI_xCR1_PRTCFG_Pos 2u
#define SAI_xCR1_PRTCFG (3u << SAI_xCR1_PRTCFG_Pos)
#define SAI_xCR1_DS_Pos 5u
#define SAI_xCR1_DS (7u << SAI_xCR1_DS_Pos)
#define SAI_xCR1_DS_16BIT 4u
#define SAI_xCR1_LSBFIRST (1u << 8)
#define SAI_xCR1_CKSTR (1u << 9)
#define SAI_xCR1_SYNCEN_Pos 10u
#define SAI_xCR1_SYNCEN (3u << SAI_xCR1_SYNCEN_Pos)
#define SAI_xCR1_MONO (1u << 12)
#define SAI_xCR1_OUTDRIV (1u << 13)
#define SAI_xCR1_SAIEN (1u << 16)
#define SAI_xCR1_DMAEN (1u << 17)
#define SAI_xCR1_NODIV (1u << 19)
#define SAI_xCR1_MCKDIV_Pos 20u
#define SAI_xCR1_MCKDIV (0x3Fu << SAI_xCR1_MCKDIV_Pos)
#define SAI_xCR1_OSR (1u << 26)
#define SAI_xCR1_MCKEN (1u << 27)

#define SAI_xCR2_FTH_Pos 0u
#define SAI_xCR2_FTH (7u << SAI_xCR2_FTH_Pos)
#define SAI_xCR2_FFLUSH (1u << 3)
#define SAI_xCR2_COMP_Pos 14u
#define SAI_xCR2_COMP (3u << SAI_xCR2_COMP_Pos)

#define SAI_xFRCR_FRL_Pos 0u
#define SAI_xFRCR_FRL (0xFFu << SAI_xFRCR_FRL_Pos)
#define SAI_xFRCR_FSALL_Pos 8u
#define SAI_xFRCR_FSALL (0x7Fu << SAI_xFRCR_FSALL_Pos)
#define SAI_xFRCR_FSDEF (1u << 16)
#define SAI_xFRCR_FSPOL (1u << 17)
#define SAI_xFRCR_FSOFF (1u << 18)

#define SAI_xSLOTR_FBOFF_Pos 0u
#define SAI_xSLOTR_FBOFF (0x1Fu << SAI_xSLOTR_FBOFF_Pos)
#define SAI_xSLOTR_SLOTSZ_Pos 6u
#define SAI_xSLOTR_SLOTSZ (3u << SAI_xSLOTR_SLOTSZ_Pos)
#define SAI_xSLOTR_SLOTSZ_16BIT 1u
#define SAI_xSLOTR_NBSLOT_Pos 8u
#define SAI_xSLOTR_NBSLOT (0xFu << SAI_xSLOTR_NBSLOT_Pos)
#define SAI_xSLOTR_SLOTEN_Pos 16u
#define SAI_xSLOTR_SLOTEN (0xFFFFu << SAI_xSLOTR_SLOTEN_Pos)

#define SAI_xSR_OVRUDR (1u << 0)
#define SAI_xSR_WCKCFG (1u << 2)
#define SAI_xSR_FREQ (1u << 3)
#define SAI_xSR_FLVL_Pos 16u
#define SAI_xSR_FLVL (7u << SAI_xSR_FLVL_Pos)
#define SAI_xCLRFR_COVRUDR (1u << 0)
#define SAI_xCLRFR_CWCKCFG (1u << 2)

#define SAI_PDMCR_PDMEN (1u << 0)

#define RCC_APB2ENR_SAI1EN (1u << 21)
#define GPDMA1_REQUEST_SAI1_A 36u

SAI_TypeDef* k31_sai1(void);
#define SAI1 (k31_sai1())
#define SAI1_Block_A (&k31_sai1()->A)
