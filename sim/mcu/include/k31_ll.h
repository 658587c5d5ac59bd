// Our thin versions of the chip maker's and the core's low-level calls that the hardware layer
// uses (interrupt controller, MPU attributes, GPDMA channel set-up), written on the registers of
// k31_mcu.h.
#pragma once

#include "k31_mcu.h"

// ---------------------------------------------------------------- interrupt controller

static inline void NVIC_EnableIRQ(IRQn_Type irq) {
    // The number's upper bits pick the 32-bit register and its low five bits the position:
    // USART2_IRQn (62) is bit 30 of ISER[1]. Zeros written to ISER change nothing, so a plain
    // store leaves the other interrupts alone. System exceptions have negative numbers and are
    // skipped.
    if (irq >= 0) NVIC->ISER[uint32_t(irq) >> 5] = 1u << (uint32_t(irq) & 31u);
}
static inline void NVIC_DisableIRQ(IRQn_Type irq) {
    // Must stay a plain store: ICER reads back the enabled set, so OR-ing a bit in would disable
    // every enabled interrupt of that word.
    if (irq >= 0) NVIC->ICER[uint32_t(irq) >> 5] = 1u << (uint32_t(irq) & 31u);
}
static inline uint32_t NVIC_GetEnableIRQ(IRQn_Type irq) {
    if (irq < 0) return 0;
    return (NVIC->ISER[uint32_t(irq) >> 5].read() >> (uint32_t(irq) & 31u)) & 1u;
}
static inline void NVIC_SetPendingIRQ(IRQn_Type irq) {
    if (irq >= 0) NVIC->ISPR[uint32_t(irq) >> 5] = 1u << (uint32_t(irq) & 31u);
}
static inline void NVIC_ClearPendingIRQ(IRQn_Type irq) {
    if (irq >= 0) NVIC->ICPR[uint32_t(irq) >> 5] = 1u << (uint32_t(irq) & 31u);
}
static inline uint32_t NVIC_GetPendingIRQ(IRQn_Type irq) {
    if (irq < 0) return 0;
    return (NVIC->ISPR[uint32_t(irq) >> 5].read() >> (uint32_t(irq) & 31u)) & 1u;
}
// `priority` is the level (0..15); system exceptions keep theirs in the SCB.
static inline void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
    // The level sits in the upper four bits of the byte: 5 becomes 0x50. A level above 15 loses
    // its high bits, so 16 would end up as 0, the most urgent.
    uint8_t value = uint8_t((priority << (8u - __NVIC_PRIO_BITS)) & 0xFFu);
    if (irq >= 0) {
        NVIC->IPR[uint32_t(irq)] = value;
    } else {
        // SHPR's twelve bytes cover exceptions -12 to -1: MemoryManagement_IRQn lands on index 0,
        // SysTick_IRQn on 11. HardFault and NMI have fixed priorities and no entry here.
        SCB->SHPR[uint32_t(int32_t(irq) + 12)] = value;
    }
}
static inline uint32_t NVIC_GetPriority(IRQn_Type irq) {
    uint8_t value = irq >= 0 ? NVIC->IPR[uint32_t(irq)].read()
                             : SCB->SHPR[uint32_t(int32_t(irq) + 12)].read();
    return uint32_t(value) >> (8u - __NVIC_PRIO_BITS);
}
static inline uint32_t NVIC_GetPriorityGrouping(void) {
    return (SCB->AIRCR.read() & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}
static inline uint32_t NVIC_EncodePriority(uint32_t group, uint32_t preempt, uint32_t sub) {
    uint32_t g = group & 7u;
    // Splits the four priority bits at the group. Group 5 gives 2 preemption and 2 sub-priority
    // bits, so preempt 1 and sub 2 encode to 6; group 3 and below leave no sub-priority bits. The
    // result is an unshifted level, as NVIC_SetPriority expects.
    uint32_t preempt_bits = (7u - g) > __NVIC_PRIO_BITS ? __NVIC_PRIO_BITS : 7u - g;
    uint32_t sub_bits = (g + __NVIC_PRIO_BITS) < 7u ? 0u : g - 7u + __NVIC_PRIO_BITS;
    return ((preempt & ((1u << preempt_bits) - 1u)) << sub_bits) | (sub & ((1u << sub_bits) - 1u));
}
[[noreturn]] static inline void NVIC_SystemReset(void) {
    __DSB();
    // AIRCR ignores a write without the key in its upper half. The priority grouping is read back
    // and masked out so that the same write does not change it.
    SCB->AIRCR = (0x5FAu << SCB_AIRCR_VECTKEY_Pos) | (SCB->AIRCR.read() & SCB_AIRCR_PRIGROUP_Msk) |
                 SCB_AIRCR_SYSRESETREQ_Msk;
    __DSB();
    for (;;) sim_cpu_wfi();  // the model resets the board on the write above
}

// ---------------------------------------------------------------- MPU attributes

#define ARM_MPU_ATTR_DEVICE 0u
#define ARM_MPU_ATTR_NON_CACHEABLE 4u
#define ARM_MPU_ATTR_DEVICE_nGnRnE 0u
// One nibble each for outer and inner memory: ARM_MPU_ATTR(4, 4), non-cacheable in both, is 0x44.
#define ARM_MPU_ATTR(outer, inner) ((((outer) & 0xFu) << 4) | ((inner) & 0xFu))
#define ARM_MPU_SH_NON 0u
#define ARM_MPU_AP_(ro, np) ((((ro) & 1u) << 1) | ((np) & 1u))
// The low five bits of the base are dropped to make room for the attributes, so a region starts on
// a 32-byte boundary. Base 0x20000000 with sh 0, ro 0, np 1, xn 1 gives 0x20000003.
#define ARM_MPU_RBAR(base, sh, ro, np, xn)                                                    \
    (((base) & MPU_RBAR_BASE_Msk) | (((sh) & 3u) << MPU_RBAR_SH_Pos) |                        \
     (ARM_MPU_AP_(ro, np) << MPU_RBAR_AP_Pos) | ((xn) & 1u))
// The limit is the region's last address, not one past it; the hardware takes its low five bits as
// ones. Limit 0x2000FFFF with idx 1 gives 0x2000FFE3, enable bit included.
#define ARM_MPU_RLAR(limit, idx)                                                              \
    (((limit) & MPU_RLAR_LIMIT_Msk) | (((idx) & 7u) << MPU_RLAR_AttrIndx_Pos) | MPU_RLAR_EN_Msk)

static inline void ARM_MPU_SetMemAttr(uint8_t idx, uint8_t attr) {
    // Each MAIR register holds four one-byte attributes: idx 5 is bits 8-15 of MAIR1. The other
    // three bytes are read and written back.
    Reg32& mair = idx < 4 ? MPU->MAIR0 : MPU->MAIR1;
    uint32_t shift = (idx & 3u) * 8u;
    mair = (mair.read() & ~(0xFFu << shift)) | (uint32_t(attr) << shift);
}
static inline void ARM_MPU_SetRegion(uint32_t rnr, uint32_t rbar, uint32_t rlar) {
    // RNR comes first because RBAR and RLAR act on the region it selects. RLAR comes last because
    // it carries the enable bit, so a region that was off turns on with its new base in place.
    MPU->RNR = rnr;
    MPU->RBAR = rbar;
    MPU->RLAR = rlar;
}

// ---------------------------------------------------------------- GPDMA channels

#define LL_DMA_DIRECTION_MEMORY_TO_MEMORY DMA_CTR2_SWREQ
#define LL_DMA_DIRECTION_PERIPH_TO_MEMORY 0u
#define LL_DMA_DIRECTION_MEMORY_TO_PERIPH DMA_CTR2_DREQ
#define LL_DMA_HWREQUEST_SINGLEBURST 0u
#define LL_DMA_HWREQUEST_BLK DMA_CTR2_BREQ
#define LL_DMA_SRC_DATAWIDTH_BYTE 0u
// Widths are stored as log2 of the byte count: 0, 1 and 2 for one, two and four bytes.
#define LL_DMA_SRC_DATAWIDTH_HALFWORD (1u << DMA_CTR1_SDW_LOG2_Pos)
#define LL_DMA_SRC_DATAWIDTH_WORD (2u << DMA_CTR1_SDW_LOG2_Pos)
#define LL_DMA_DEST_DATAWIDTH_BYTE 0u
#define LL_DMA_DEST_DATAWIDTH_HALFWORD (1u << DMA_CTR1_DDW_LOG2_Pos)
#define LL_DMA_DEST_DATAWIDTH_WORD (2u << DMA_CTR1_DDW_LOG2_Pos)
#define LL_DMA_SRC_FIXED 0u
#define LL_DMA_SRC_INCREMENT DMA_CTR1_SINC
#define LL_DMA_DEST_FIXED 0u
#define LL_DMA_DEST_INCREMENT DMA_CTR1_DINC
#define LL_DMA_SRC_ALLOCATED_PORT0 0u
#define LL_DMA_SRC_ALLOCATED_PORT1 DMA_CTR1_SAP
#define LL_DMA_DEST_ALLOCATED_PORT0 0u
#define LL_DMA_DEST_ALLOCATED_PORT1 DMA_CTR1_DAP
#define LL_DMA_LINK_ALLOCATED_PORT0 0u
#define LL_DMA_LINK_ALLOCATED_PORT1 DMA_CCR_LAP
#define LL_DMA_LSM_FULL_EXECUTION 0u
#define LL_DMA_LSM_1LINK_EXECUTION DMA_CCR_LSM
#define LL_DMA_LOW_PRIORITY_LOW_WEIGHT (0u << DMA_CCR_PRIO_Pos)
#define LL_DMA_LOW_PRIORITY_MID_WEIGHT (1u << DMA_CCR_PRIO_Pos)
#define LL_DMA_LOW_PRIORITY_HIGH_WEIGHT (2u << DMA_CCR_PRIO_Pos)
#define LL_DMA_HIGH_PRIORITY (3u << DMA_CCR_PRIO_Pos)
#define LL_DMA_TCEM_BLK_TRANSFER (0u << DMA_CTR2_TCEM_Pos)
#define LL_DMA_TCEM_RPT_BLK_TRANSFER (1u << DMA_CTR2_TCEM_Pos)
#define LL_DMA_TCEM_EACH_LLITEM_TRANSFER (2u << DMA_CTR2_TCEM_Pos)
#define LL_DMA_TCEM_LAST_LLITEM_TRANSFER (3u << DMA_CTR2_TCEM_Pos)

// The fields carry register values (the constants above), as the chip maker's structure does.
struct LL_DMA_InitTypeDef {
    uintptr_t SrcAddress;
    uintptr_t DestAddress;
    uint32_t Direction;
    uint32_t BlkHWRequest;
    uint32_t SrcBurstLength;  // beats, 1..64
    uint32_t DestBurstLength; // beats, 1..64
    uint32_t SrcDataWidth;
    uint32_t DestDataWidth;
    uint32_t SrcIncMode;
    uint32_t DestIncMode;
    uint32_t Priority;
    // The register field has 16 bits, so 65535 is the largest block; 65536 would be stored as 0.
    uint32_t BlkDataLength;   // bytes
    uint32_t Request;         // request line (REQSEL)
    uint32_t TransferEventMode;
    uint32_t SrcAllocatedPort;
    uint32_t DestAllocatedPort;
    uint32_t LinkAllocatedPort;
    uint32_t LinkStepMode;
    uintptr_t LinkedListAddress; // CLLR, update bits included; 0 for a single block
};

static inline void LL_DMA_StructInit(LL_DMA_InitTypeDef* init) {
    *init = LL_DMA_InitTypeDef{};
    // Burst lengths are stored minus one, so a length left at 0 would wrap and be programmed as 64
    // beats.
    init->SrcBurstLength = 1;
    init->DestBurstLength = 1;
}

// Configures a disabled channel. Returns 0 (success) as the chip maker's call does.
static inline uint32_t LL_DMA_Init(DMA_TypeDef*, uint32_t channel, const LL_DMA_InitTypeDef* init) {
    // The controller argument is ignored here and in the calls below; the channel number is looked
    // up in GPDMA1.
    DMA_Channel_TypeDef* ch = k31_gpdma1_channel(channel);
    // Only these fields of CCR are replaced, so interrupt enables set earlier survive. The
    // registers below are overwritten whole.
    MODIFY_REG(ch->CCR, DMA_CCR_PRIO | DMA_CCR_LAP | DMA_CCR_LSM,
               init->Priority | init->LinkAllocatedPort | init->LinkStepMode);
    // A burst of 8 beats is stored as 7, which puts 0x70 into the source field. The widths, modes
    // and ports are OR-ed in unmasked, so they must already be register values.
    ch->CTR1 = init->SrcDataWidth | init->SrcIncMode |
               (((init->SrcBurstLength - 1u) << DMA_CTR1_SBL_1_Pos) & DMA_CTR1_SBL_1) |
               init->SrcAllocatedPort | init->DestDataWidth | init->DestIncMode |
               (((init->DestBurstLength - 1u) << DMA_CTR1_DBL_1_Pos) & DMA_CTR1_DBL_1) |
               init->DestAllocatedPort;
    ch->CTR2 = (init->Request & DMA_CTR2_REQSEL) | init->Direction | init->BlkHWRequest |
               init->TransferEventMode;
    ch->CBR1 = init->BlkDataLength & DMA_CBR1_BNDT;
    ch->CSAR = init->SrcAddress;
    ch->CDAR = init->DestAddress;
    // CTR3, CBR2 and CLBAR are not written here and keep what they held; LL_DMA_DeInit zeroes
    // them.
    ch->CLLR = init->LinkedListAddress;
    return 0;
}

static inline void LL_DMA_SuspendChannel(DMA_TypeDef*, uint32_t channel) {
    // This only requests the suspension; LL_DMA_IsActiveFlag_SUSP tells when it has taken effect.
    SET_BIT(k31_gpdma1_channel(channel)->CCR, DMA_CCR_SUSP);
}
static inline uint32_t LL_DMA_IsActiveFlag_SUSP(DMA_TypeDef*, uint32_t channel) {
    return READ_BIT(k31_gpdma1_channel(channel)->CSR, DMA_CSR_SUSPF) ? 1u : 0u;
}
static inline uint32_t LL_DMA_IsActiveFlag_IDLE(DMA_TypeDef*, uint32_t channel) {
    return READ_BIT(k31_gpdma1_channel(channel)->CSR, DMA_CSR_IDLEF) ? 1u : 0u;
}
// The controller applies a reset only to a suspended or idle channel.
static inline void LL_DMA_ResetChannel(DMA_TypeDef*, uint32_t channel) {
    SET_BIT(k31_gpdma1_channel(channel)->CCR, DMA_CCR_RESET);
}

// Back to reset values. The channel must be idle or suspended (a running one ignores the
// reset: suspend it and wait for SUSPF first).
static inline uint32_t LL_DMA_DeInit(DMA_TypeDef*, uint32_t channel) {
    DMA_Channel_TypeDef* ch = k31_gpdma1_channel(channel);
    // A plain store, so priority, link settings and interrupt enables go together with the reset
    // request.
    ch->CCR = DMA_CCR_RESET;
    ch->CCR = 0;
    ch->CTR1 = 0;
    ch->CTR2 = 0;
    ch->CBR1 = 0;
    ch->CTR3 = 0;
    ch->CBR2 = 0;
    ch->CLBAR = 0;
    ch->CSAR = 0;
    ch->CDAR = 0;
    ch->CLLR = 0;
    // Flags are cleared by writing ones. A completion flag left over would make the next transfer
    // look finished before it ran.
    ch->CFCR = DMA_CFCR_TCF | DMA_CFCR_HTF | DMA_CFCR_DTEF | DMA_CFCR_ULEF | DMA_CFCR_USEF |
               DMA_CFCR_SUSPF | DMA_CFCR_TOF;
    return 0;
}

static inline void LL_DMA_EnableChannel(DMA_TypeDef*, uint32_t channel) {
    // Comes last, after LL_DMA_Init and the interrupt enables, since setting EN starts the
    // transfer.
    SET_BIT(k31_gpdma1_channel(channel)->CCR, DMA_CCR_EN);
}
static inline uint32_t LL_DMA_IsEnabledChannel(DMA_TypeDef*, uint32_t channel) {
    return READ_BIT(k31_gpdma1_channel(channel)->CCR, DMA_CCR_EN) ? 1u : 0u;
}
static inline void LL_DMA_EnableIT_TC(DMA_TypeDef*, uint32_t channel) {
    // Raises the interrupt at the channel only; the channel's line must also be enabled in the
    // NVIC.
    SET_BIT(k31_gpdma1_channel(channel)->CCR, DMA_CCR_TCIE);
}
static inline void LL_DMA_EnableIT_HT(DMA_TypeDef*, uint32_t channel) {
    SET_BIT(k31_gpdma1_channel(channel)->CCR, DMA_CCR_HTIE);
}
static inline void LL_DMA_EnableIT_DTE(DMA_TypeDef*, uint32_t channel) {
    SET_BIT(k31_gpdma1_channel(channel)->CCR, DMA_CCR_DTEIE);
}
static inline uint32_t LL_DMA_IsActiveFlag_TC(DMA_TypeDef*, uint32_t channel) {
    return READ_BIT(k31_gpdma1_channel(channel)->CSR, DMA_CSR_TCF) ? 1u : 0u;
}
static inline uint32_t LL_DMA_IsActiveFlag_HT(DMA_TypeDef*, uint32_t channel) {
    return READ_BIT(k31_gpdma1_channel(channel)->CSR, DMA_CSR_HTF) ? 1u : 0u;
}
static inline uint32_t LL_DMA_IsActiveFlag_DTE(DMA_TypeDef*, uint32_t channel) {
    return READ_BIT(k31_gpdma1_channel(channel)->CSR, DMA_CSR_DTEF) ? 1u : 0u;
}
static inline void LL_DMA_ClearFlag_TC(DMA_TypeDef*, uint32_t channel) {
    // CFCR takes ones to clear, so a plain store drops this flag and leaves the others pending.
    k31_gpdma1_channel(channel)->CFCR = DMA_CFCR_TCF;
}
static inline void LL_DMA_ClearFlag_HT(DMA_TypeDef*, uint32_t channel) {
    k31_gpdma1_channel(channel)->CFCR = DMA_CFCR_HTF;
}
static inline void LL_DMA_ClearFlag_DTE(DMA_TypeDef*, uint32_t channel) {
    k31_gpdma1_channel(channel)->CFCR = DMA_CFCR_DTEF;
}
static inline void LL_DMA_SetBlkDataLength(DMA_TypeDef*, uint32_t channel, uint32_t bytes) {
    // Keeps the other bits of CBR1, unlike LL_DMA_Init, and cuts the length to 16 bits in the same
    // way.
    MODIFY_REG(k31_gpdma1_channel(channel)->CBR1, DMA_CBR1_BNDT, bytes & DMA_CBR1_BNDT);
}
static inline uint32_t LL_DMA_GetBlkDataLength(DMA_TypeDef*, uint32_t channel) {
    // The count falls while the channel runs, so this is what remains: 100 left of a 256-byte
    // block means 156 are done.
    return READ_BIT(k31_gpdma1_channel(channel)->CBR1, DMA_CBR1_BNDT);
}
static inline void LL_DMA_SetSrcAddress(DMA_TypeDef*, uint32_t channel, uintptr_t address) {
    k31_gpdma1_channel(channel)->CSAR = address;
}
static inline void LL_DMA_SetDestAddress(DMA_TypeDef*, uint32_t channel, uintptr_t address) {
    k31_gpdma1_channel(channel)->CDAR = address;
}
// `updates` is a mask of DMA_CLLR_U* bits; `item` the next linked-list item (0: none).
static inline void LL_DMA_ConfigLinkUpdate(DMA_TypeDef*, uint32_t channel, uintptr_t updates,
                                           const void* item) {
    // The masks keep the two halves apart: DMA_CLLR_ULL with an item at 0x1000 gives
    // 0x0001000000001000. A null item clears only the address, so pass 0 for the updates as well
    // to end the list.
    k31_gpdma1_channel(channel)->CLLR =
        (updates & ~DMA_CLLR_LA) | (reinterpret_cast<uintptr_t>(item) & DMA_CLLR_LA);
}
