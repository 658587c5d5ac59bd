// The row scan: TIM5 paces the lines and latches the row shift register, TIM8 gives each line
// its GCLK burst, and a looping GPDMA channel feeds the row bytes to SPI2, one per line.
#include "front_display_scan.h"

#include <cstring>

#include <k31_front.h>
#include <k31_ll.h>

#include "front_display_driver.h"
#include "tavo_crash.h"
#include "tavo_hal_bus.h"
#include "tavo_hal_dma.h"
#include "tavo_hal_gpio.h"
#include "tavo_hal_resources.h"

namespace {

constexpr uint32_t front_display_scan_steps = 24;
constexpr uint8_t front_display_scan_blank = 0x20;
constexpr uint8_t front_display_scan_rows[front_display_scan_steps] = {
    0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01,
};

struct FrontDisplayScan {
    // One linked-list item: CTR1, CTR2, CBR1, CSAR, CDAR, CLLR, in register order.
    uintptr_t dma_link_node[6];
    uint32_t dma_channel;
    // The DMA channel rereads these bytes on each pass, and front_display_scan_output_enable
    // rewrites them while it runs.
    volatile uint8_t scan_order_table[front_display_scan_steps];
};

FrontDisplayScan front_display_scan;

constexpr uintptr_t front_display_scan_link_updates =
    DMA_CLLR_UT1 | DMA_CLLR_UT2 | DMA_CLLR_UB1 | DMA_CLLR_USA | DMA_CLLR_UDA | DMA_CLLR_ULL;

// Runs once per armed frame: the DMA interrupt below enables it and it disables itself. The vsync
// word has to enter OCTOSPI1 ahead of the frame data, so its trigger precedes the channel enable;
// after ten calls that trigger does nothing and just the data goes out.
void front_display_scan_timer_isr() {
    TIM_TypeDef* tim = TIM5;
    if(!READ_BIT(tim->DIER, TIM_DIER_CC1IE) || !READ_BIT(tim->SR, TIM_SR_CC1IF)) return;
    front_display_driver_vsync_trig();
    front_display_driver_send_buf_start();
    CLEAR_BIT(tim->DIER, TIM_DIER_CC1IE);
    tim->SR = ~TIM_SR_CC1IF;
}

// Marks the end of a pass through the row table and hands over to the timer interrupt, which
// starts the frame at a fixed count within a line. It disarms itself, as the looping channel
// completes again on the next pass.
void front_display_scan_dma_isr(void*) {
    const uint32_t n = front_display_scan.dma_channel;
    DMA_Channel_TypeDef* ch = k31_gpdma1_channel(n);
    if(!READ_BIT(ch->CCR, DMA_CCR_TCIE) || !READ_BIT(ch->CSR, DMA_CSR_TCF)) return;
    LL_DMA_ClearFlag_TC(GPDMA1, n);
    CLEAR_BIT(ch->CCR, DMA_CCR_TCIE);
    // The compare flag rises on each line even with its interrupt disabled; left set, it would
    // start the frame at once instead of at the next count of 170.
    TIM5->SR = ~TIM_SR_CC1IF;
    SET_BIT(TIM5->DIER, TIM_DIER_CC1IE);
}

// A line is 16 x 180 = 2880 timer clocks, and a pass of 24 lines is 69120. Channel 1 compares at
// count 170 for the frame-start interrupt. Channel 2, active low in PWM mode 1, is low up to count
// 175 and high from 176 to 179, which latches the row byte sent earlier in the line.
void front_display_scan_timer_init() {
    tavo_hal_bus_enable(TavoHalBusTIM5);
    TIM_TypeDef* tim = TIM5;
    tim->CR1 = TIM_CR1_ARPE;
    tim->PSC = 15;
    tim->ARR = 179;
    tim->RCR = 0;
    tim->EGR = TIM_EGR_UG;
    tim->CR2 = TIM_TRGO_UPDATE;
    tim->CCMR1 = (TIM_OCMODE_TOGGLE << 4) | (TIM_OCMODE_PWM1 << 12) | TIM_CCMR1_OC2PE;
    tim->CCR1 = 170;
    tim->CCR2 = 176;
    tim->CCER = TIM_CCER_CC1E | TIM_CCER_CC1P | TIM_CCER_CC2E | TIM_CCER_CC2P;
    tim->BDTR = TIM_BDTR_MOE;
    tim->SR = ~TIM_SR_CC1IF;
    tavo_hal_gpio_init_ex(&gpio_front_display_scan_latch, GpioModeAltFunctionPushPull, GpioPullNo,
                          GpioSpeedMedium, GpioAltFn2TIM5);
    k31_set_vector(16U + static_cast<uint32_t>(TIM5_IRQn), front_display_scan_timer_isr);
    NVIC_SetPriority(TIM5_IRQn, 0);
    NVIC_EnableIRQ(TIM5_IRQn);
}

// A trigger starts the counter and one-pulse mode stops it. The repetition count of 137 stretches
// a full burst to 138 periods of two counts, at 10 timer clocks a count: 138 x 20 = 2760 clocks,
// which fits the line's 2880 if both timers are clocked at the same rate.
void front_display_scan_gclk_init() {
    tavo_hal_bus_enable(TavoHalBusTIM8);
    TIM_TypeDef* tim = TIM8;
    tim->CR1 = TIM_CR1_ARPE | TIM_CR1_OPM;
    tim->PSC = 9;
    tim->ARR = 1;
    tim->RCR = 137;
    tim->SMCR = TIM_SMCR_TS_ITR8 | TIM_SMCR_SMS_TRIGGER;
    tim->CCMR2 = (TIM_OCMODE_PWM1 << 12) | TIM_CCMR2_OC4PE;
    tim->CCR4 = 1;
    tim->CCER = TIM_CCER_CC4NE | TIM_CCER_CC4NP;
    tim->BDTR = TIM_BDTR_MOE;
    tavo_hal_gpio_init_ex(&gpio_front_display_gclk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn3TIM8);
}

void front_display_scan_port_init() {
    tavo_hal_bus_enable(TavoHalBusSPI2);
    SPI_TypeDef* spi = SPI2;
    // Divide by 8, 8-bit frames, transmit DMA requests.
    spi->CFG1 = (2U << SPI_CFG1_MBR_Pos) | (7U << SPI_CFG1_DSIZE_Pos) | SPI_CFG1_TXDMAEN;
    spi->CFG2 = SPI_CFG2_MASTER | SPI_CFG2_SSM | (1U << SPI_CFG2_COMM_Pos);
    // With software select, a master takes a low internal select for a mode fault, so SSI goes
    // high before the SPI is enabled. CSTART needs SPE already set, hence the separate writes.
    spi->CR1 = SPI_CR1_SSI;
    SET_BIT(spi->CR1, SPI_CR1_SPE);
    SET_BIT(spi->CR1, SPI_CR1_CSTART);
    // The pins first, so the blank byte reaches the shift register.
    tavo_hal_gpio_init_ex(&gpio_front_display_scan_clk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn5SPI2);
    tavo_hal_gpio_init_ex(&gpio_front_display_scan_sdi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn3SPI2);
    spi->TXDR = front_display_scan_blank;
}

void front_display_scan_dma_init() {
    FrontDisplayScan& s = front_display_scan;
    tavo_check(tavo_hal_dma_allocate_gpdma_channel(&s.dma_channel));
    LL_DMA_InitTypeDef init;
    LL_DMA_StructInit(&init);
    init.Direction = LL_DMA_DIRECTION_MEMORY_TO_PERIPH;
    init.BlkHWRequest = LL_DMA_HWREQUEST_SINGLEBURST;
    init.SrcBurstLength = 1;
    init.DestBurstLength = 1;
    init.SrcDataWidth = LL_DMA_SRC_DATAWIDTH_BYTE;
    init.DestDataWidth = LL_DMA_DEST_DATAWIDTH_BYTE;
    init.SrcIncMode = LL_DMA_SRC_INCREMENT;
    init.DestIncMode = LL_DMA_DEST_FIXED;
    init.Priority = LL_DMA_HIGH_PRIORITY;
    init.Request = LL_GPDMA1_REQUEST_SPI2_TX;
    init.SrcAllocatedPort = LL_DMA_SRC_ALLOCATED_PORT1;
    init.LinkAllocatedPort = LL_DMA_LINK_ALLOCATED_PORT1;
    // Completion is flagged per block, here per pass of 24 bytes; a list that links to itself has
    // no last item to wait for.
    init.TransferEventMode = LL_DMA_TCEM_BLK_TRANSFER;
    init.SrcAddress = reinterpret_cast<uintptr_t>(s.scan_order_table);
    init.DestAddress = reinterpret_cast<uintptr_t>(&SPI2->TXDR);
    init.BlkDataLength = front_display_scan_steps;
    init.LinkedListAddress = front_display_scan_link_updates | reinterpret_cast<uintptr_t>(s.dma_link_node);
    LL_DMA_Init(GPDMA1, s.dma_channel, &init);
    DMA_Channel_TypeDef* ch = k31_gpdma1_channel(s.dma_channel);
    // One burst per rising edge of the scan timer's trigger output.
    MODIFY_REG(ch->CTR2, DMA_CTR2_TRIGM | DMA_CTR2_TRIGSEL | DMA_CTR2_TRIGPOL,
               (3U << DMA_CTR2_TRIGM_Pos) | (LL_GPDMA1_TRIGGER_TIM5_TRGO << DMA_CTR2_TRIGSEL_Pos) |
                   (1U << DMA_CTR2_TRIGPOL_Pos));
    // The node reloads the channel as it was set up and links to itself.
    s.dma_link_node[0] = READ_REG(ch->CTR1);
    // Taken after the trigger fields are set, or passes from the second on would run without
    // waiting for the timer.
    s.dma_link_node[1] = READ_REG(ch->CTR2);
    // Read before the channel is enabled: the byte count and source address move during a
    // transfer, and the node has to restore all 24 bytes from the table's start.
    s.dma_link_node[2] = READ_REG(ch->CBR1);
    s.dma_link_node[3] = READ_REG(ch->CSAR);
    s.dma_link_node[4] = READ_REG(ch->CDAR);
    s.dma_link_node[5] = READ_REG(ch->CLLR);
    tavo_hal_interrupt_set_isr_ex(tavo_hal_dma_get_gpdma_interrupt_id(s.dma_channel),
                                  TavoHalInterruptPriorityKamiSama, front_display_scan_dma_isr, nullptr);
    LL_DMA_EnableChannel(GPDMA1, s.dma_channel);
}

} // namespace

// The table is blanked before the channel that reads it is enabled, so the rows stay dark until
// the driver's start-up lights them. The channel then waits for TIM5, which
// front_display_scan_start sets running.
void front_display_scan_init(void) {
    FrontDisplayScan& s = front_display_scan;
    memset(&s, 0, sizeof s);
    front_display_scan_output_enable(false);
    front_display_scan_timer_init();
    front_display_scan_gclk_init();
    front_display_scan_port_init();
    front_display_scan_dma_init();
}

void front_display_scan_start(void) {
    SET_BIT(TIM5->CR1, TIM_CR1_CEN);
}

void front_display_scan_deinit(void) {
    FrontDisplayScan& s = front_display_scan;
    // The channel loops for ever: it takes the reset only once suspended.
    tavo_hal_dma_halt_gpdma_channel(s.dma_channel);
    // Breaks the node's link to itself, so the freed channel no longer refers to this module's
    // memory.
    k31_gpdma1_channel(s.dma_channel)->CLLR = 0;
    tavo_hal_dma_free_gpdma_channel(s.dma_channel);
    tavo_hal_bus_reset(TavoHalBusSPI2);
    tavo_hal_bus_disable(TavoHalBusSPI2);
    tavo_hal_gpio_init_simple(&gpio_front_display_scan_clk, GpioModeInput);
    tavo_hal_gpio_init_simple(&gpio_front_display_scan_sdi, GpioModeInput);
    tavo_hal_bus_reset(TavoHalBusTIM8);
    tavo_hal_bus_disable(TavoHalBusTIM8);
    tavo_hal_gpio_init_simple(&gpio_front_display_gclk, GpioModeInput);
    tavo_hal_bus_reset(TavoHalBusTIM5);
    tavo_hal_bus_disable(TavoHalBusTIM5);
    tavo_hal_gpio_init_simple(&gpio_front_display_scan_latch, GpioModeInput);
    NVIC_DisableIRQ(TIM5_IRQn);
}

// The transfer must be loaded before this call, as the interrupts may start it at any time
// afterwards. Earlier passes have left the completion flag set; without the clear the interrupt
// would fire in mid-pass.
void front_display_scan_data_sync_enable(void) {
    const uint32_t n = front_display_scan.dma_channel;
    LL_DMA_ClearFlag_TC(GPDMA1, n);
    LL_DMA_EnableIT_TC(GPDMA1, n);
}

// The channel is not stopped for the rewrite, so one pass may mix old and new bytes.
void front_display_scan_output_enable(bool enable) {
    for(uint32_t i = 0; i < front_display_scan_steps; i++) {
        front_display_scan.scan_order_table[i] = enable ? front_display_scan_rows[i] : front_display_scan_blank;
    }
}
