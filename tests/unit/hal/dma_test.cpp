/*
 * Checks the allocator for the GPDMA channels and then runs real transfers against a simulated
 * peripheral. The transfer tests share the globals below: peripheral_init hooks the data register
 * so that written bytes collect in sent, start_transfer claims and programs a channel, and
 * peripheral_request keeps asking for bytes while dma_isr notes half and complete events.
 * peripheral_init must come before start_transfer, since the register has to be a known port when
 * the first request is made.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <k31_ll.h>
#include <sim/mcu/mcu.hpp>

#include "tavo_fixture.hpp"
#include "tavo_hal_dma.h"
#include "tavo_kernel.h"

namespace {

using ::testing::ExitedWithCode;

TEST(DmaTest, ChannelsElevenDownToZero) {
    tavotest::run_hal([] {
        // The decrement sits in the condition, so the body sees 11 first and 0 last, and the wrap
        // after the final test is not used.
        for(uint32_t expected = 12; expected-- > 0;) {
            uint32_t channel = 99;
            ASSERT_TRUE(tavo_hal_dma_allocate_gpdma_channel(&channel));
            EXPECT_EQ(channel, expected);
            EXPECT_EQ(tavo_hal_dma_get_gpdma_interrupt_id(channel), static_cast<TavoHalInterruptId>(expected + 1));
        }
        // 99 is no channel number, so finding it unchanged shows that a failed allocation leaves
        // the output alone.
        uint32_t channel = 99;
        EXPECT_FALSE(tavo_hal_dma_allocate_gpdma_channel(&channel));
        EXPECT_EQ(channel, 99U);
        tavo_hal_dma_free_gpdma_channel(11);
        ASSERT_TRUE(tavo_hal_dma_allocate_gpdma_channel(&channel));
        EXPECT_EQ(channel, 11U);
    });
}

TEST(DmaDeathTest, InterruptIdOfAFreedChannel) {
    EXPECT_EXIT(tavotest::run_hal([] {
                    uint32_t channel;
                    tavo_hal_dma_allocate_gpdma_channel(&channel);
                    tavo_hal_dma_free_gpdma_channel(channel);
                    tavo_hal_dma_get_gpdma_interrupt_id(channel);
                }),
                ExitedWithCode(3), "tavo_check failed");
}

// Freeing what was never handed out must not touch a channel someone else owns.
TEST(DmaDeathTest, FreeingAChannelThatIsNotAllocated) {
    EXPECT_EXIT(tavotest::run_hal([] { tavo_hal_dma_free_gpdma_channel(5); }), ExitedWithCode(3),
                "tavo_check failed");
}

// A transmit data register of a peripheral model, asking for a byte every microsecond while
// the channel takes them.
constexpr uint32_t test_request = 24;
Reg32 tdr;
std::string sent;
std::string events;
// Set by start_transfer and read by dma_isr, which is installed with a null context.
uint32_t channel;

void peripheral_init() {
    tdr.on_write([](uint32_t, uint32_t v) {
        sent.push_back(static_cast<char>(v));
        return v;
    });
    sim::mcu::gpdma_add_port(tdr);
}

void peripheral_request() {
    // Returning without a new schedule is what ends the chain of requests.
    if(!sim::mcu::gpdma_request(test_request)) return;
    sim::schedule_in(sim::kNsPerUs, peripheral_request);
}

// Half is tested before complete, so events reads HT even if one call finds both flags. Only flags
// seen in the value read at entry are cleared; one raised later stays for the next call.
void dma_isr(void*) {
    DMA_Channel_TypeDef* ch = k31_gpdma1_channel(channel);
    const uint32_t csr = ch->CSR.read();
    if(csr & DMA_CSR_HTF) events += "H";
    if(csr & DMA_CSR_TCF) events += "T";
    ch->CFCR = csr & (DMA_CSR_HTF | DMA_CSR_TCF);
}

// The handler and both interrupt enables are in place before the channel is enabled, and the first
// request comes last, so no byte moves unobserved. A link of 0 means a single block.
void start_transfer(const char* data, uint32_t size, uintptr_t link) {
    ASSERT_TRUE(tavo_hal_dma_allocate_gpdma_channel(&channel));
    LL_DMA_InitTypeDef init;
    LL_DMA_StructInit(&init);
    init.SrcAddress = reinterpret_cast<uintptr_t>(data);
    init.DestAddress = reinterpret_cast<uintptr_t>(&tdr);
    init.Direction = LL_DMA_DIRECTION_MEMORY_TO_PERIPH;
    init.SrcIncMode = LL_DMA_SRC_INCREMENT;
    init.BlkDataLength = size;
    init.Request = test_request;
    init.LinkedListAddress = link;
    LL_DMA_Init(GPDMA1, channel, &init);
    tavo_hal_interrupt_set_isr(tavo_hal_dma_get_gpdma_interrupt_id(channel), dma_isr, nullptr);
    LL_DMA_EnableIT_HT(GPDMA1, channel);
    LL_DMA_EnableIT_TC(GPDMA1, channel);
    LL_DMA_EnableChannel(GPDMA1, channel);
    peripheral_request();
}

TEST(DmaTest, MemoryToPeripheralWithHalfAndCompleteInterrupts) {
    tavotest::run_hal([] {
        peripheral_init();
        static const char message[] = "sixteen bytes!!";
        // The size includes the terminator: 15 characters plus the zero make 16 bytes, which at
        // one per microsecond fit well within the delay.
        start_transfer(message, sizeof message, 0);
        tavo_delay_ms(1);
        EXPECT_EQ(sent, std::string(message, sizeof message));
        EXPECT_EQ(events, "HT");
        EXPECT_EQ(LL_DMA_IsEnabledChannel(GPDMA1, channel), 0U);
        EXPECT_NE(k31_gpdma1_channel(channel)->CSR.read() & DMA_CSR_IDLEF, 0U);
    });
}

// A one-word item that reloads only the source address: the block repeats without end.
TEST(DmaTest, LinkedListReloadRunsCircular) {
    tavotest::run_hal([] {
        peripheral_init();
        static const char block[] = "abcd";
        static uintptr_t item = reinterpret_cast<uintptr_t>(block);
        start_transfer(block, 4, DMA_CLLR_USA | reinterpret_cast<uintptr_t>(&item));
        tavo_delay_us(10);
        // A circular transfer has no end of its own, so it is suspended and then reset. Ten
        // microseconds cover at least two blocks of four bytes, and the checks compare prefixes
        // because the exact stopping point is not fixed.
        LL_DMA_SuspendChannel(GPDMA1, channel);
        EXPECT_EQ(LL_DMA_IsActiveFlag_SUSP(GPDMA1, channel), 1U);
        LL_DMA_ResetChannel(GPDMA1, channel);
        EXPECT_EQ(LL_DMA_IsEnabledChannel(GPDMA1, channel), 0U);
        EXPECT_EQ(sent.substr(0, 8), "abcdabcd");
        EXPECT_EQ(events.substr(0, 4), "HTHT");
    });
}

}  // namespace
