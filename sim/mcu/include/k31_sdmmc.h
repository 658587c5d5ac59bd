// SDMMC1 of the k31's microcontroller, with the reference manual's register and bit names. The
// block resolves to the SDMMC model (sim/mcu/src/sdmmc.cpp) and its card. The internal DMA's
// base address registers are pointer-wide, so a transfer may target any host buffer.
#pragma once

#include "k31_mcu.h"

struct SDMMC_TypeDef {
    Reg32 POWER;     // hook: PWRCTRL powers the card's clock and lines
    Reg32 CLKCR;     // bus clock divider, width, DDR: the model times transfers from it
    Reg32 ARG;
    Reg32 CMD;       // hook: CPSMEN sends the command to the card
    Reg32 RESPCMD;
    Reg32 RESP1;
    Reg32 RESP2;
    Reg32 RESP3;
    Reg32 RESP4;
    Reg32 DTIMER;
    Reg32 DLEN;
    Reg32 DCTRL;     // hook: FIFORST empties the FIFO
    Reg32 DCOUNT;
    Reg32 STA;       // hook: a read of a flag still to come jumps to the event that raises it
    Reg32 ICR;       // hook: write one to clear STA flags
    Reg32 MASK;      // hook: unmasking a raised flag raises the interrupt
    Reg32 ACKTIME;
    Reg32 IDMACTRL;
    Reg32 IDMABSIZE;
    RegPtr IDMABASE0;
    RegPtr IDMABASE1;
    Reg32 FIFO;      // hook: reads pop the receive FIFO
};

#define SDMMC_POWER_PWRCTRL_Pos 0u
#define SDMMC_POWER_PWRCTRL (3u << SDMMC_POWER_PWRCTRL_Pos)
#define SDMMC_POWER_PWRCTRL_ON (3u << SDMMC_POWER_PWRCTRL_Pos)

#define SDMMC_CLKCR_CLKDIV_Pos 0u
#define SDMMC_CLKCR_CLKDIV (0x3FFu << SDMMC_CLKCR_CLKDIV_Pos)
#define SDMMC_CLKCR_PWRSAV (1u << 12)
#define SDMMC_CLKCR_WIDBUS_Pos 14u
#define SDMMC_CLKCR_WIDBUS (3u << SDMMC_CLKCR_WIDBUS_Pos)
#define SDMMC_CLKCR_WIDBUS_4 (1u << SDMMC_CLKCR_WIDBUS_Pos)
#define SDMMC_CLKCR_WIDBUS_8 (2u << SDMMC_CLKCR_WIDBUS_Pos)
#define SDMMC_CLKCR_NEGEDGE (1u << 16)
#define SDMMC_CLKCR_HWFC_EN (1u << 17)
#define SDMMC_CLKCR_DDR (1u << 18)
#define SDMMC_CLKCR_BUSSPEED (1u << 19)

#define SDMMC_CMD_CMDINDEX_Pos 0u
#define SDMMC_CMD_CMDINDEX (0x3Fu << SDMMC_CMD_CMDINDEX_Pos)
#define SDMMC_CMD_CMDTRANS (1u << 6)
#define SDMMC_CMD_CMDSTOP (1u << 7)
#define SDMMC_CMD_WAITRESP_Pos 8u
#define SDMMC_CMD_WAITRESP (3u << SDMMC_CMD_WAITRESP_Pos)
#define SDMMC_CMD_WAITRESP_NONE (0u << SDMMC_CMD_WAITRESP_Pos)
#define SDMMC_CMD_WAITRESP_SHORT (1u << SDMMC_CMD_WAITRESP_Pos)
#define SDMMC_CMD_WAITRESP_SHORT_NOCRC (2u << SDMMC_CMD_WAITRESP_Pos)
#define SDMMC_CMD_WAITRESP_LONG (3u << SDMMC_CMD_WAITRESP_Pos)
#define SDMMC_CMD_CPSMEN (1u << 12)

#define SDMMC_DCTRL_DTEN (1u << 0)
#define SDMMC_DCTRL_DTDIR (1u << 1)       // card to controller
#define SDMMC_DCTRL_DTMODE_Pos 2u
#define SDMMC_DCTRL_DTMODE (3u << SDMMC_DCTRL_DTMODE_Pos)
#define SDMMC_DCTRL_DBLOCKSIZE_Pos 4u
#define SDMMC_DCTRL_DBLOCKSIZE (0xFu << SDMMC_DCTRL_DBLOCKSIZE_Pos)
#define SDMMC_DCTRL_FIFORST (1u << 13)

#define SDMMC_STA_CCRCFAIL (1u << 0)
#define SDMMC_STA_DCRCFAIL (1u << 1)
#define SDMMC_STA_CTIMEOUT (1u << 2)
#define SDMMC_STA_DTIMEOUT (1u << 3)
#define SDMMC_STA_TXUNDERR (1u << 4)
#define SDMMC_STA_RXOVERR (1u << 5)
#define SDMMC_STA_CMDREND (1u << 6)
#define SDMMC_STA_CMDSENT (1u << 7)
#define SDMMC_STA_DATAEND (1u << 8)
#define SDMMC_STA_DBCKEND (1u << 10)
#define SDMMC_STA_DABORT (1u << 11)
#define SDMMC_STA_DPSMACT (1u << 12)
#define SDMMC_STA_CPSMACT (1u << 13)
#define SDMMC_STA_RXFIFOHF (1u << 15)
#define SDMMC_STA_RXFIFOE (1u << 19)
#define SDMMC_STA_BUSYD0 (1u << 20)
#define SDMMC_STA_BUSYD0END (1u << 21)
#define SDMMC_STA_IDMATE (1u << 27)

// STA flags that ICR clears (the FIFO and activity flags follow the hardware's state).
#define SDMMC_STATIC_FLAGS                                                                    \
    (SDMMC_STA_CCRCFAIL | SDMMC_STA_DCRCFAIL | SDMMC_STA_CTIMEOUT | SDMMC_STA_DTIMEOUT |     \
     SDMMC_STA_TXUNDERR | SDMMC_STA_RXOVERR | SDMMC_STA_CMDREND | SDMMC_STA_CMDSENT |        \
     SDMMC_STA_DATAEND | SDMMC_STA_DBCKEND | SDMMC_STA_DABORT | SDMMC_STA_BUSYD0END |        \
     SDMMC_STA_IDMATE)
#define SDMMC_STATIC_DATA_FLAGS                                                               \
    (SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_TXUNDERR | SDMMC_STA_RXOVERR |      \
     SDMMC_STA_DATAEND | SDMMC_STA_DBCKEND | SDMMC_STA_DABORT | SDMMC_STA_IDMATE)

// MASK has one enable per STA flag, at the same position.
#define SDMMC_MASK_DCRCFAILIE SDMMC_STA_DCRCFAIL
#define SDMMC_MASK_DTIMEOUTIE SDMMC_STA_DTIMEOUT
#define SDMMC_MASK_TXUNDERRIE SDMMC_STA_TXUNDERR
#define SDMMC_MASK_RXOVERRIE SDMMC_STA_RXOVERR
#define SDMMC_MASK_DATAENDIE SDMMC_STA_DATAEND

#define SDMMC_IDMA_IDMAEN (1u << 0)

SDMMC_TypeDef* k31_sdmmc1(void);
#define SDMMC1 (k31_sdmmc1())
