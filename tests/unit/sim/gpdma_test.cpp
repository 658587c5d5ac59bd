/*
 * Programs the simulated GPDMA1 through the LL driver and checks the bytes that arrive against
 * what the channel's registers report. Both tests switch to virtual time, initialise the MCU and
 * turn on the controller's clock before they touch a channel. The first lets the model run until
 * the channel disables itself; the second fires a trigger by hand and looks at the result at once.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include <k31_ll.h>
#include <sim/mcu/mcu.hpp>
#include <sim/mcu/strict.hpp>

namespace {

// Memory to memory runs without requests, paced by the model, in word bursts.
TEST(GpdmaTest, MemoryToMemoryCompletesAndGoesIdle) {
    sim_clock_set_mode(SIM_CLOCK_VIRTUAL);
    sim::mcu::mcu_init();
    SET_BIT(RCC->AHB1ENR, RCC_AHB1ENR_GPDMA1EN);  // the controller is inert without its clock
    std::array<uint32_t, 16> from;
    std::array<uint32_t, 16> to{};
    // Each word gets its own value, word 3 being 0x03030303, so a word copied to the wrong place
    // shows up in the comparison.
    for(uint32_t i = 0; i < from.size(); i++) from[i] = 0x01010101U * i;

    LL_DMA_InitTypeDef init;
    LL_DMA_StructInit(&init);
    init.SrcAddress = reinterpret_cast<uintptr_t>(from.data());
    init.DestAddress = reinterpret_cast<uintptr_t>(to.data());
    init.Direction = LL_DMA_DIRECTION_MEMORY_TO_MEMORY;
    init.SrcDataWidth = LL_DMA_SRC_DATAWIDTH_WORD;
    init.DestDataWidth = LL_DMA_DEST_DATAWIDTH_WORD;
    init.SrcBurstLength = 4;
    init.SrcIncMode = LL_DMA_SRC_INCREMENT;
    init.DestIncMode = LL_DMA_DEST_INCREMENT;
    // The block length counts bytes, not words: 16 words make 64.
    init.BlkDataLength = sizeof from;
    LL_DMA_Init(GPDMA1, 3, &init);
    LL_DMA_EnableChannel(GPDMA1, 3);
    DMA_Channel_TypeDef* ch = k31_gpdma1_channel(3);
    while(LL_DMA_IsEnabledChannel(GPDMA1, 3)) sim_cpu_spin_until(0);

    EXPECT_EQ(memcmp(from.data(), to.data(), sizeof from), 0);
    EXPECT_EQ(ch->CSR.read() & (DMA_CSR_TCF | DMA_CSR_HTF | DMA_CSR_IDLEF),
              DMA_CSR_TCF | DMA_CSR_HTF | DMA_CSR_IDLEF);
    EXPECT_EQ(LL_DMA_GetBlkDataLength(GPDMA1, 3), 0U);
}

// What one trigger moves follows TRIGM (a burst, or the rest of the block) and TRIGPOL (0 masks
// the trigger, 3 is reserved); the trigger of another source moves nothing.
TEST(GpdmaTest, TriggerModeAndPolarityDecideWhatATriggerMoves) {
    constexpr uint32_t trigger = 46;      // a timer's trigger output
    constexpr uint32_t unused_request = 127;
    struct Case {
        uint32_t mode, polarity, source;
        uint32_t moved;  // bytes of the 32-byte block
        bool refused;
    };
    // A burst is 2 words of 4 bytes, so mode 3 moves 8 bytes for a trigger, while modes 0, 1 and 2
    // move all 32. The last three rows move nothing: masked, reserved polarity, and a trigger from
    // source 47 while the channel listens to 46.
    const Case cases[] = {
        {3, 1, trigger, 8, false},  {3, 2, trigger, 8, false},  {0, 1, trigger, 32, false},
        {1, 1, trigger, 32, false}, {2, 2, trigger, 32, false}, {3, 0, trigger, 0, false},
        {3, 3, trigger, 0, true},   {3, 1, trigger + 1, 0, false},
    };
    sim_clock_set_mode(SIM_CLOCK_VIRTUAL);
    sim::mcu::mcu_init();
    SET_BIT(RCC->AHB1ENR, RCC_AHB1ENR_GPDMA1EN);
    // Every case takes a new channel, 4 to 11, because one that moved 8 of its 32 bytes is left
    // with an unfinished block.
    uint32_t channel = 4;
    for(const Case& c : cases) {
        std::array<uint32_t, 8> from{1, 2, 3, 4, 5, 6, 7, 8};
        std::array<uint32_t, 8> to{};
        LL_DMA_InitTypeDef init;
        LL_DMA_StructInit(&init);
        init.SrcAddress = reinterpret_cast<uintptr_t>(from.data());
        init.DestAddress = reinterpret_cast<uintptr_t>(to.data());
        // Unlike memory to memory, this direction does not run by itself, so what moves is due to
        // the trigger.
        init.Direction = LL_DMA_DIRECTION_MEMORY_TO_PERIPH;
        init.SrcDataWidth = LL_DMA_SRC_DATAWIDTH_WORD;
        init.DestDataWidth = LL_DMA_DEST_DATAWIDTH_WORD;
        init.SrcBurstLength = 2;
        init.DestBurstLength = 2;  // 8 bytes a burst
        init.SrcIncMode = LL_DMA_SRC_INCREMENT;
        init.DestIncMode = LL_DMA_DEST_INCREMENT;
        init.BlkDataLength = sizeof from;
        init.Request = unused_request;
        LL_DMA_Init(GPDMA1, channel, &init);
        DMA_Channel_TypeDef* ch = k31_gpdma1_channel(channel);
        // Set after LL_DMA_Init and before the channel is enabled. The channel always selects the
        // same trigger; the case's source is only what gets fired below.
        MODIFY_REG(ch->CTR2, DMA_CTR2_TRIGM | DMA_CTR2_TRIGSEL | DMA_CTR2_TRIGPOL,
                   (c.mode << DMA_CTR2_TRIGM_Pos) | (trigger << DMA_CTR2_TRIGSEL_Pos) |
                       (c.polarity << DMA_CTR2_TRIGPOL_Pos));
        LL_DMA_EnableChannel(GPDMA1, channel);
        sim::mcu::gpdma_trigger(c.source);
        // The register counts down the bytes still to move: after one burst it reads 24, and 32 -
        // 24 gives 8.
        const uint32_t moved = uint32_t(sizeof from) - LL_DMA_GetBlkDataLength(GPDMA1, channel);
        EXPECT_EQ(moved, c.moved) << "TRIGM " << c.mode << " TRIGPOL " << c.polarity << " source " << c.source;
        EXPECT_EQ(memcmp(from.data(), to.data(), moved), 0);
        // The case after the refused one expects false, so taking a diagnostic must also clear it.
        EXPECT_EQ(sim::mcu::take_diagnostics("trigger polarity 3 is reserved"), c.refused) << c.polarity;
        channel++;
    }
}

}  // namespace
