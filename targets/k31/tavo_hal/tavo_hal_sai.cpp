/*
 * Plays one buffer of 16-bit samples in an endless loop through the SAI, fed by DMA, with an
 * NS4168 amplifier behind it. Initialisation comes first, then the buffer and optionally a
 * callback, then start; all of them meet in one static state object. While sound runs, the DMA
 * interrupt reports the half and the end of each pass, so the callback can refill the half just
 * played. The DMA hardware itself reads the buffer address from that state object, so the loop
 * needs no software to restart it.
 */
#include "tavo_hal_sai.h"

#include <k31_ll.h>
#include <k31_sai.h>

#include "ns4168.h"
#include "tavo_crash.h"
#include "tavo_hal_bus.h"
#include "tavo_hal_clock.h"
#include "tavo_hal_dma.h"
#include "tavo_hal_gpio.h"
#include "tavo_hal_resources.h"
#include "tavo_log.h"

#define TAG "TavoHalSAI"

namespace {

constexpr uint32_t tavo_hal_sai_target_hz = 44100;
constexpr uint32_t tavo_hal_sai_mckdiv_max = 63;
// One frame is two slots of 16 bits; the sync signal covers the first 16.
constexpr uint32_t tavo_hal_sai_frame_bits = 32;
constexpr uint32_t tavo_hal_sai_sync_bits = 16;
constexpr uint32_t tavo_hal_sai_slots = 2;
constexpr uint32_t tavo_hal_sai_dma_src_burst = 8;

struct TavoHalSai {
    TavoHalSaiCallback callback;
    void* callback_context;
    uint32_t dma_channel;
    bool dma_ready; /* set once the initialisation has a channel: start refuses without */
    uintptr_t dma_data_ptr; /* the linked-list item: the buffer's start, reloaded each block */
    // In bytes, while callers give the depth in samples.
    uint32_t dma_data_size;
    NS4168* ns4168;
};

// Starts zeroed, so dma_ready is false and start refuses until initialisation has finished.
TavoHalSai tavo_hal_sai;

// A limit in loop turns, not in time, so it also works with interrupts masked. At 160 MHz it is 4
// * 22857 = 91428 turns.
uint32_t tavo_hal_sai_poll_turns(void) {
    return 4U * (SystemCoreClock / 7000U);
}

// The enable bit can lag behind its write, since a running block finishes its frame before it goes
// off. False means the turns ran out.
bool tavo_hal_sai_wait_enabled(bool enabled) {
    for(uint32_t turn = tavo_hal_sai_poll_turns(); turn > 0; turn--) {
        if(bool(READ_BIT(SAI1_Block_A->CR1, SAI_xCR1_SAIEN)) == enabled) return true;
    }
    return false;
}

DMA_Channel_TypeDef* tavo_hal_sai_channel(void) {
    return k31_gpdma1_channel(tavo_hal_sai.dma_channel);
}

// Works from one snapshot of the status. Any error is fatal, and when both progress flags are set
// the end is reported before the half. The callback runs in interrupt context.
void tavo_hal_sai_dma_isr(void*) {
    DMA_Channel_TypeDef* ch = tavo_hal_sai_channel();
    const uint32_t csr = ch->CSR.read();
    if(csr & DMA_CSR_TOF) tavo_crash("SAI DMA trigger overrun");
    if(csr & DMA_CSR_USEF) tavo_crash("SAI DMA user setting error Hi");
    if(csr & DMA_CSR_ULEF) tavo_crash("SAI DMA user setting error Lo");
    if(csr & DMA_CSR_DTEF) tavo_crash("SAI DMA data transfer error");
    if(csr & DMA_CSR_TCF) {
        // Cleared before the callback, so an event raised while it runs is kept and not wiped
        // afterwards.
        ch->CFCR = DMA_CFCR_TCF;
        if(tavo_hal_sai.callback) tavo_hal_sai.callback(TavoHalSaiEventTransferComplete, tavo_hal_sai.callback_context);
    }
    if(csr & DMA_CSR_HTF) {
        ch->CFCR = DMA_CFCR_HTF;
        if(tavo_hal_sai.callback) tavo_hal_sai.callback(TavoHalSaiEventHalfTransfer, tavo_hal_sai.callback_context);
    }
}

void tavo_hal_sai_init_pins(void) {
    for(const GpioPin* pin : {&gpio_i2s_sd, &gpio_i2s_fs, &gpio_i2s_sck}) {
        tavo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, GpioAltFn13SAI1);
    }
}

// The divider is the clock over 256 * 44100, cut to tenths. At 56 MHz that is 49 tenths, which
// rounds up to 5 and gives 43750 Hz, an error of -0.79%; 48 tenths would stay at 4.
uint32_t tavo_hal_sai_mckdiv(void) {
    const uint64_t f = tavo_hal_clock_get_freq(TavoHalClockHwSAI1);
    // Tenths of the divider; a tenths digit of 9 rounds up.
    const uint64_t t = (f * 10U) / (uint64_t(tavo_hal_sai_target_hz) * 256U);
    const uint32_t mckdiv = uint32_t(t / 10U) + (t % 10U > 8U ? 1U : 0U);
    // A clock under nine tenths of 256 * 44100 Hz gives 0 and stops here.
    tavo_check(mckdiv >= 1U && mckdiv <= tavo_hal_sai_mckdiv_max);
    const uint32_t real = uint32_t(f / (256U * uint64_t(mckdiv)));
    TAVO_LOG_I(TAG, "mckdiv: %lu, real_freq: %lu", static_cast<unsigned long>(mckdiv),
               static_cast<unsigned long>(real));
    const double error = (double(f) / (256.0 * mckdiv) - tavo_hal_sai_target_hz) * 100.0 / tavo_hal_sai_target_hz;
    TAVO_LOG_I(TAG, "error: %.2f%%", error);
    return mckdiv;
}

void tavo_hal_sai_configure(uint32_t mckdiv) {
    SAI_Block_TypeDef* a = SAI1_Block_A;
    // Writes the whole register, which leaves SAIEN and DMAEN clear. Zero in the first two fields
    // means master transmitter and free protocol. MONO repeats the first slot's sample in the
    // second, so the buffer holds one sample per frame.
    a->CR1 = (0U << SAI_xCR1_MODE_Pos) | (0U << SAI_xCR1_PRTCFG_Pos) | (SAI_xCR1_DS_16BIT << SAI_xCR1_DS_Pos) |
             SAI_xCR1_CKSTR | SAI_xCR1_MONO | (mckdiv << SAI_xCR1_MCKDIV_Pos);
    a->CR2 = 0U << SAI_xCR2_FTH_Pos;
    // The length fields hold the count less one: 31 for 32 bits, 15 for 16.
    a->FRCR = ((tavo_hal_sai_frame_bits - 1U) << SAI_xFRCR_FRL_Pos) |
              ((tavo_hal_sai_sync_bits - 1U) << SAI_xFRCR_FSALL_Pos) | SAI_xFRCR_FSDEF | SAI_xFRCR_FSOFF;
    a->SLOTR = (0U << SAI_xSLOTR_FBOFF_Pos) | (SAI_xSLOTR_SLOTSZ_16BIT << SAI_xSLOTR_SLOTSZ_Pos) |
               ((tavo_hal_sai_slots - 1U) << SAI_xSLOTR_NBSLOT_Pos) | SAI_xSLOTR_SLOTEN;
    SAI1->PDMCR = 0;
}

void tavo_hal_sai_init_dma(void) {
    tavo_check(tavo_hal_dma_allocate_gpdma_channel(&tavo_hal_sai.dma_channel));
    // The first two enables drive the callback; the others bring errors to the handler, which
    // crashes on them.
    SET_BIT(tavo_hal_sai_channel()->CCR, DMA_CCR_TCIE | DMA_CCR_HTIE | DMA_CCR_TOIE | DMA_CCR_ULEIE |
                                             DMA_CCR_USEIE | DMA_CCR_DTEIE);
    tavo_hal_interrupt_set_isr(tavo_hal_dma_get_gpdma_interrupt_id(tavo_hal_sai.dma_channel),
                               tavo_hal_sai_dma_isr, nullptr);
    tavo_hal_sai.dma_ready = true;
}

void tavo_hal_sai_dma_start(void) {
    tavo_check(tavo_hal_sai.dma_data_ptr && tavo_hal_sai.dma_data_size);
    // A second start without a stop between them is fatal, because a live channel must not be
    // reprogrammed.
    tavo_check(!LL_DMA_IsEnabledChannel(GPDMA1, tavo_hal_sai.dma_channel));
    LL_DMA_InitTypeDef init;
    LL_DMA_StructInit(&init);
    init.SrcAddress = tavo_hal_sai.dma_data_ptr;
    init.DestAddress = reinterpret_cast<uintptr_t>(&SAI1_Block_A->DR);
    init.Direction = LL_DMA_DIRECTION_MEMORY_TO_PERIPH;
    init.BlkHWRequest = LL_DMA_HWREQUEST_SINGLEBURST;
    init.SrcBurstLength = tavo_hal_sai_dma_src_burst;
    init.DestBurstLength = 1;
    init.SrcDataWidth = LL_DMA_SRC_DATAWIDTH_HALFWORD;
    init.DestDataWidth = LL_DMA_DEST_DATAWIDTH_HALFWORD;
    init.SrcIncMode = LL_DMA_SRC_INCREMENT;
    init.DestIncMode = LL_DMA_DEST_FIXED;
    init.Priority = LL_DMA_HIGH_PRIORITY;
    // Counted in bytes even though the transfers are halfwords.
    init.BlkDataLength = tavo_hal_sai.dma_data_size;
    init.Request = GPDMA1_REQUEST_SAI1_A;
    init.TransferEventMode = LL_DMA_TCEM_BLK_TRANSFER;
    init.SrcAllocatedPort = LL_DMA_SRC_ALLOCATED_PORT1;
    init.DestAllocatedPort = LL_DMA_DEST_ALLOCATED_PORT0;
    init.LinkAllocatedPort = LL_DMA_LINK_ALLOCATED_PORT1;
    // Each block's end reloads only the source address from the state's word: the buffer
    // plays again and again in hardware.
    init.LinkedListAddress = DMA_CLLR_USA | (reinterpret_cast<uintptr_t>(&tavo_hal_sai.dma_data_ptr) & DMA_CLLR_LA);
    LL_DMA_Init(GPDMA1, tavo_hal_sai.dma_channel, &init);
    LL_DMA_EnableChannel(GPDMA1, tavo_hal_sai.dma_channel);
}

// Suspends the channel before resetting it, so that no transfer is cut midway. The reset also
// drops the enable bit, which the next start checks. A channel that is not running is left alone.
void tavo_hal_sai_dma_stop(void) {
    DMA_Channel_TypeDef* ch = tavo_hal_sai_channel();
    if(!READ_BIT(ch->CCR, DMA_CCR_EN)) return;
    SET_BIT(ch->CCR, DMA_CCR_SUSP);
    bool suspended = false;
    for(uint32_t turn = tavo_hal_sai_poll_turns(); turn > 0 && !suspended; turn--) {
        suspended = READ_BIT(ch->CSR, DMA_CSR_SUSPF) != 0;
    }
    tavo_check(suspended);
    ch->CCR = ch->CCR.read() | DMA_CCR_RESET;
}

} // namespace

bool tavo_hal_sai_init(void) {
    // Comes before the divider is worked out, as that asks for the frequency of the clock chosen
    // here.
    MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL, RCC_CCIPR2_SAI1SEL_PLL1P << RCC_CCIPR2_SAI1SEL_Pos);
    tavo_hal_bus_enable(TavoHalBusSAI1);
    tavo_hal_sai_init_pins();
    tavo_hal_sai.ns4168 = ns4168_alloc(&gpio_audio_en);
    ns4168_init(tavo_hal_sai.ns4168);
    // The block has to be off before its registers are configured, and it may still be running
    // from earlier.
    if(!tavo_hal_sai_disable()) {
        TAVO_LOG_E(TAG, "tavo_hal_sai_disable failed");
        return false;
    }
    SAI1->GCR = 0;
    tavo_hal_sai_configure(tavo_hal_sai_mckdiv());
    tavo_hal_sai_init_dma();
    // Has to follow the configuration, whose full write of CR1 would clear it.
    SET_BIT(SAI1_Block_A->CR1, SAI_xCR1_DMAEN);
    TAVO_LOG_I(TAG, "tavo_hal_sai_init done");
    return true;
}

// The buffer must outlive playback, as the hardware keeps reading it. A depth of 1024 samples is
// stored as 2048 bytes. During playback a new address is picked up at the end of the current
// block, but a new size only at the next start.
void tavo_hal_sai_set_buffer(int16_t* buffer, uint32_t depth) {
    tavo_check(buffer && depth > 0);
    tavo_hal_sai.dma_data_ptr = reinterpret_cast<uintptr_t>(buffer);
    tavo_hal_sai.dma_data_size = depth * sizeof(int16_t);
}

// A null callback is allowed: the interrupt then only clears its flags.
void tavo_hal_sai_set_callback(TavoHalSaiCallback callback, void* context) {
    tavo_hal_sai.callback = callback;
    tavo_hal_sai.callback_context = context;
}

bool tavo_hal_sai_start(void) {
    if(!tavo_hal_sai.dma_ready) {
        TAVO_LOG_E(TAG, "Output not initialized, not started");
        return false;
    }
    ns4168_power_on(tavo_hal_sai.ns4168, Ns4168Hpf_65Hz);
    TavoCriticalGuard guard;
    // The DMA starts before the SAI, so data is on its way when the first frame is clocked out.
    tavo_hal_sai_dma_start();
    tavo_check(tavo_hal_sai_enable());
    return true;
}

void tavo_hal_sai_stop(void) {
    if(!tavo_hal_sai.dma_ready) return;
    {
        TavoCriticalGuard guard;
        // The reverse of the start: the SAI stops asking for data before its channel is taken
        // away. The inner block ends the critical section before the amplifier is powered off.
        tavo_check(tavo_hal_sai_disable());
        tavo_hal_sai_dma_stop();
    }
    ns4168_power_off(tavo_hal_sai.ns4168);
}

bool tavo_hal_sai_enable(void) {
    SET_BIT(SAI1_Block_A->CR1, SAI_xCR1_SAIEN);
    return tavo_hal_sai_wait_enabled(true);
}

bool tavo_hal_sai_disable(void) {
    CLEAR_BIT(SAI1_Block_A->CR1, SAI_xCR1_SAIEN);
    return tavo_hal_sai_wait_enabled(false);
}
