// The front matrix's LED driver chain over OCTOSPI1 in two-line mode: D0 carries data, D1 the
// latch enable, whose high clocks at the end of a word name the command.
#include "front_display_driver.h"

#include <array>
#include <cmath>
#include <cstring>

#include <k31_front.h>
#include <k31_ll.h>

#include "front_display_scan.h"
#include "tavo_crash.h"
#include "tavo_hal_bus.h"
#include "tavo_hal_dma.h"
#include "tavo_hal_gpio.h"
#include "tavo_hal_resources.h"
#include "tavo_kernel.h"

namespace {

constexpr float front_display_gamma = 0.35f;
constexpr uint32_t front_display_startup_frames = 10;
constexpr uint32_t front_display_register_write_size = 40;
constexpr uint32_t front_display_group_size = 36;

// Bit k of a nibble to bit 2k of a byte: the D0 (data) positions.
constexpr std::array<uint8_t, 16> front_display_spread = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                                          0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

struct FrontDisplayDriver {
    uint8_t spi_buf[FRONT_DISPLAY_STREAM_SIZE];
    uint16_t gamma_lut[256];
    uint16_t index_lut[FRONT_DISPLAY_PIXEL_COUNT];
    uint32_t dma_channel;
    uint32_t dma_control;  // the channel's priority and link port, as set up
    volatile uint32_t refresh_count;
    volatile uint32_t vsync_count;
    FrontDisplayCallback load_done_callback;
    void* callback_context;
};

FrontDisplayDriver front_display_driver;

const GpioPin* const front_display_pins[] = {&gpio_front_display_sdi_ospi_d0, &gpio_front_display_le_ospi_d1,
                                             &gpio_front_display_dclk_ospi_clk};

void led_driver_encode_word(uint8_t* out, uint16_t word) {
    out[0] = front_display_spread[(word >> 12) & 0xF];
    out[1] = front_display_spread[(word >> 8) & 0xF];
    out[2] = front_display_spread[(word >> 4) & 0xF];
    out[3] = front_display_spread[word & 0xF];
}

// LE high during the last `clocks` clocks before `end`: clock k from the end is bit 2k + 1 of
// the big-endian bytes before it, so a pulse runs on across word boundaries.
void led_driver_set_le(uint8_t* end, uint32_t clocks) {
    for(uint32_t k = 0; k < clocks; k++) {
        end[-1 - static_cast<int32_t>(k / 4)] |= static_cast<uint8_t>(1U << (2 * (k % 4) + 1));
    }
}

DMA_Channel_TypeDef* front_display_channel() {
    return k31_gpdma1_channel(front_display_driver.dma_channel);
}

// In the order the controller needs: the reset of the idle channel (writing the reset value
// clears every enable the control register holds), the addresses and length, the control bits,
// the completion flag cleared, and only then the completion interrupt if asked for.
void front_display_dma_load(uint32_t bytes, bool complete_interrupt) {
    const uint32_t n = front_display_driver.dma_channel;
    front_display_channel()->CCR = DMA_CCR_RESET;
    LL_DMA_SetSrcAddress(GPDMA1, n, reinterpret_cast<uintptr_t>(front_display_driver.spi_buf));
    LL_DMA_SetDestAddress(GPDMA1, n, reinterpret_cast<uintptr_t>(&OCTOSPI1->DR));
    LL_DMA_SetBlkDataLength(GPDMA1, n, bytes);
    front_display_channel()->CCR = front_display_driver.dma_control;
    LL_DMA_ClearFlag_TC(GPDMA1, n);
    if(complete_interrupt) LL_DMA_EnableIT_TC(GPDMA1, n);
}

void led_driver_write_reg(LedDriverCommand cmd, const uint16_t value[3]) {
    uint8_t* buf = front_display_driver.spi_buf;
    memset(buf, 0, front_display_register_write_size);
    led_driver_encode_word(buf, 0);
    led_driver_set_le(buf + 4, LedDriverCmdPreactive);
    for(uint32_t chip = 0; chip < 3; chip++) {
        for(uint32_t v = 0; v < 3; v++) led_driver_encode_word(buf + 4 + 12 * chip + 4 * v, value[2 - v]);
    }
    led_driver_set_le(buf + front_display_register_write_size, cmd);

    const uint32_t n = front_display_driver.dma_channel;
    front_display_dma_load(front_display_register_write_size, false);
    LL_DMA_EnableChannel(GPDMA1, n);
    while(!READ_BIT(front_display_channel()->CSR, DMA_CSR_IDLEF)) {
    }
    LL_DMA_ClearFlag_TC(GPDMA1, n);
}

void front_display_driver_send_init() {
    struct Write {
        LedDriverCommand cmd;
        uint16_t value[3];
    };
    static constexpr Write writes[] = {
        {LedDriverCmdWriteCfg1, {0x1730, 0x1730, 0x1730}},
        {LedDriverCmdWriteCfg2, {0x7FFF, 0x73FF, 0x5FFF}},
        {LedDriverCmdWriteCfg3, {0x41F7, 0x41F7, 0x41F7}},
        {LedDriverCmdWriteCfg4, {0x4001, 0x4001, 0x4001}},
        {LedDriverCmdEnOp, {0, 0, 0}},
    };
    for(const Write& w : writes) led_driver_write_reg(w.cmd, w.value);
}

void front_display_dma_isr(void*) {
    FrontDisplayDriver& d = front_display_driver;
    DMA_Channel_TypeDef* ch = front_display_channel();
    if(!READ_BIT(ch->CCR, DMA_CCR_TCIE) || !READ_BIT(ch->CSR, DMA_CSR_TCF)) return;
    CLEAR_BIT(ch->CCR, DMA_CCR_TCIE);
    if(d.refresh_count < front_display_startup_frames) {
        d.refresh_count = d.refresh_count + 1;
    } else if(d.refresh_count == front_display_startup_frames) {
        front_display_scan_output_enable(true);
        d.refresh_count = d.refresh_count + 1;
    } else if(d.load_done_callback) {
        d.load_done_callback(d.callback_context);
    }
}

void front_display_octospi_init() {
    tavo_hal_bus_enable(TavoHalBusOCTOSPI1);
    tavo_hal_bus_enable(TavoHalBusOCTOSPIM);
    // Set, not written: the port's IO[3:0] routing from reset carries D0 and D1.
    SET_BIT(OCTOSPIM->PCR[0], OCTOSPIM_PCR_CLKEN | OCTOSPIM_PCR_DQSEN);
    // Indirect write, standard memory, no instruction, address, alternate or dummy phase.
    OCTOSPI1->DCR1 = 31U << OCTOSPI_DCR1_DEVSIZE_Pos;
    OCTOSPI1->DCR2 = 7U << OCTOSPI_DCR2_PRESCALER_Pos;
    OCTOSPI1->CCR = 2U << OCTOSPI_CCR_DMODE_Pos;
    OCTOSPI1->WCCR = 2U << OCTOSPI_CCR_DMODE_Pos;
    OCTOSPI1->TCR = 0;
    OCTOSPI1->DLR = 0xFFFFFFFFU;
    OCTOSPI1->CR = OCTOSPI_CR_DMAEN;
    SET_BIT(OCTOSPI1->CR, OCTOSPI_CR_EN);
    for(const GpioPin* pin : front_display_pins) {
        tavo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn10OCTOSPI1);
    }
}

void front_display_dma_init() {
    FrontDisplayDriver& d = front_display_driver;
    tavo_check(tavo_hal_dma_allocate_gpdma_channel(&d.dma_channel));
    LL_DMA_InitTypeDef init;
    LL_DMA_StructInit(&init);
    init.Direction = LL_DMA_DIRECTION_MEMORY_TO_PERIPH;
    init.BlkHWRequest = LL_DMA_HWREQUEST_BLK;
    init.SrcBurstLength = 64;
    init.DestBurstLength = 64;
    init.SrcDataWidth = LL_DMA_SRC_DATAWIDTH_BYTE;
    init.DestDataWidth = LL_DMA_DEST_DATAWIDTH_BYTE;
    init.SrcIncMode = LL_DMA_SRC_INCREMENT;
    init.DestIncMode = LL_DMA_DEST_FIXED;
    init.Priority = LL_DMA_HIGH_PRIORITY;
    init.Request = LL_GPDMA1_REQUEST_OCTOSPI1;
    init.SrcAllocatedPort = LL_DMA_SRC_ALLOCATED_PORT1;
    init.LinkAllocatedPort = LL_DMA_LINK_ALLOCATED_PORT1;
    init.SrcAddress = reinterpret_cast<uintptr_t>(d.spi_buf);
    init.DestAddress = reinterpret_cast<uintptr_t>(&OCTOSPI1->DR);
    LL_DMA_Init(GPDMA1, d.dma_channel, &init);
    d.dma_control = READ_REG(front_display_channel()->CCR);
    tavo_hal_interrupt_set_isr_ex(tavo_hal_dma_get_gpdma_interrupt_id(d.dma_channel),
                                  TavoHalInterruptPriorityHighest, front_display_dma_isr, nullptr);
}

} // namespace

void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness, float gamma) {
    const uint32_t b = brightness < 100 ? brightness : 100;
    const float top = static_cast<float>(b * 65535U / 100U);
    for(uint32_t i = 0; i < 256; i++) {
        lut[i] = static_cast<uint16_t>(top * powf(static_cast<float>(i) / 255.0f, 1.0f / gamma));
    }
}

void front_display_index_lut_generate(uint16_t* lut) {
    for(uint32_t i = 0; i < FRONT_DISPLAY_PIXEL_COUNT; i++) {
        const uint32_t g = i / 3;
        const uint32_t x = g / 16 + 24 * (2 - i % 3);
        const uint32_t r = g % 16;
        const uint32_t y = r < 8 ? 15 - r : r - 8;
        lut[i] = static_cast<uint16_t>(FRONT_DISPLAY_WIDTH * y + x);
    }
}

void led_driver_encode_buffer(uint8_t* stream, const uint8_t* frame, const uint16_t* gamma_lut,
                              const uint16_t* index_lut) {
    for(uint32_t i = 0; i < FRONT_DISPLAY_PIXEL_COUNT; i++) {
        const uint8_t* px = frame + 3 * index_lut[i];
        uint8_t* out = stream + 12 * i;
        if(px[0] == 0 && px[1] == 0 && px[2] == 0) {
            memset(out, 0, 12);
        } else {
            for(uint32_t c = 0; c < 3; c++) led_driver_encode_word(out + 4 * c, gamma_lut[px[c]]);
        }
        if(i % 3 == 2) led_driver_set_le(out + 12, LedDriverCmdDataLatch);
    }
}

void front_display_driver_init(uint8_t brightness) {
    FrontDisplayDriver& d = front_display_driver;
    memset(&d, 0, sizeof d);
    front_display_index_lut_generate(d.index_lut);
    front_display_gamma_lut_generate(d.gamma_lut, brightness, front_display_gamma);
    front_display_octospi_init();
    front_display_dma_init();
    front_display_driver_send_init();
}

void front_display_driver_deinit(void) {
    FrontDisplayDriver& d = front_display_driver;
    // A frame may be under way when the supply drops.
    tavo_hal_dma_halt_gpdma_channel(d.dma_channel);
    tavo_hal_dma_free_gpdma_channel(d.dma_channel);
    tavo_hal_bus_reset(TavoHalBusOCTOSPI1);
    tavo_hal_bus_disable(TavoHalBusOCTOSPI1);
    tavo_hal_bus_reset(TavoHalBusOCTOSPIM);
    tavo_hal_bus_disable(TavoHalBusOCTOSPIM);
    for(const GpioPin* pin : front_display_pins) tavo_hal_gpio_init_simple(pin, GpioModeInput);
}

void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context) {
    front_display_driver.callback_context = context;
    front_display_driver.load_done_callback = callback;
}

namespace {

void front_display_driver_arm() {
    front_display_dma_load(FRONT_DISPLAY_STREAM_SIZE, true);
    front_display_scan_data_sync_enable();
}

} // namespace

// Ten black frames load the chips, each after a Vsync; the start-up is over at the eleventh
// completion, which lights the rows. Waiting for it means no later completion can be taken
// for a start-up one.
void front_display_driver_start(void) {
    FrontDisplayDriver& d = front_display_driver;
    static const uint8_t black[FRONT_DISPLAY_FRAME_SIZE] = {};
    led_driver_encode_buffer(d.spi_buf, black, d.gamma_lut, d.index_lut);
    while(d.refresh_count < front_display_startup_frames + 1) {
        tavo_delay_ms(5);
        if(!READ_BIT(front_display_channel()->CCR, DMA_CCR_TCIE)) front_display_driver_arm();
    }
}

void front_display_driver_send_frame(const uint8_t* frame) {
    FrontDisplayDriver& d = front_display_driver;
    led_driver_encode_buffer(d.spi_buf, frame, d.gamma_lut, d.index_lut);
    front_display_driver_arm();
}

void front_display_driver_set_brightness(uint8_t brightness) {
    front_display_gamma_lut_generate(front_display_driver.gamma_lut, brightness, front_display_gamma);
}

void front_display_driver_vsync_trig(void) {
    FrontDisplayDriver& d = front_display_driver;
    if(d.vsync_count >= front_display_startup_frames) return;
    OCTOSPI1->DR = 0xA8;
    d.vsync_count = d.vsync_count + 1;
}

void front_display_driver_send_buf_start(void) {
    LL_DMA_EnableChannel(GPDMA1, front_display_driver.dma_channel);
}
