#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include <k31_ll.h>
#include <sim/mcu/mcu.hpp>

namespace {

// Memory to memory runs without requests, paced by the model, in word bursts.
TEST(GpdmaTest, MemoryToMemoryCompletesAndGoesIdle) {
    sim_clock_set_mode(SIM_CLOCK_VIRTUAL);
    sim::mcu::mcu_init();
    SET_BIT(RCC->AHB1ENR, RCC_AHB1ENR_GPDMA1EN);  // the controller is inert without its clock
    std::array<uint32_t, 16> from;
    std::array<uint32_t, 16> to{};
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

}  // namespace
