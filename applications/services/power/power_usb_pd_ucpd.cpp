// The PD engine's PHY on UCPD1 with two GPDMA channels: Rd on both CC lines, SOP and hard-reset
// reception by DMA into a 32-byte buffer, GoodCRC answered from the interrupt handler.
#include "power_usb_pd.h"

#include <k31_mcu.h>
#include <k31_ll.h>

#include "tavo_crash.h"
#include "tavo_hal_bus.h"
#include "tavo_hal_cortex.h"
#include "tavo_hal_dma.h"
#include "tavo_hal_gpio.h"
#include "tavo_hal_interrupt.h"
#include "tavo_hal_resources.h"

namespace {

// Drives the UCPD1 peripheral for the engine through a table of functions, with one DMA channel
// for each direction. Received bytes go by DMA into rx_buf; at the end of a message the interrupt
// handler passes them to the engine, which copies them and says whether a GoodCRC is due. Engine
// messages and GoodCRC share one send path, so the transmitter token must be held for both.
// ucpd_start has to run first, since it allocates the channels and installs the handler, and
// ucpd_set_cc_line then turns reception on.
constexpr uint32_t ucpd_first_event_timeout_us = 10000;
// Enabled only while a line is selected; the Type-C and hard-reset interrupts stay on from the
// start.
constexpr uint32_t ucpd_message_irqs = UCPD_IMR_RXMSGENDIE | UCPD_IMR_RXORDDETIE | UCPD_IMR_TXMSGSENTIE |
                                       UCPD_IMR_TXMSGDISCIE;
constexpr uint32_t ucpd_typec_irqs = UCPD_IMR_TYPECEVT1IE | UCPD_IMR_TYPECEVT2IE;
// These are disable bits: setting them turns the detectors off.
constexpr uint32_t ucpd_detectors = UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS;

struct UcpdPhy {
    PowerUsbPd* pd;
    uint32_t rx_dma_ch;
    uint32_t tx_dma_ch;
    // Saved when the ordered set is detected and passed on when the message ends.
    uint8_t rx_ord_set;
    uint8_t rx_buf[POWER_USB_PD_MESSAGE_MAX];
    // Kept here and not on the stack, because the DMA reads it after the interrupt handler has
    // returned.
    uint8_t goodcrc[2];
};

UcpdPhy ucpd_phy;

void ucpd_dma_channel(uint32_t* channel, bool tx) {
    tavo_check(tavo_hal_dma_allocate_gpdma_channel(channel));
    LL_DMA_InitTypeDef init;
    LL_DMA_StructInit(&init);
    init.SrcDataWidth = LL_DMA_SRC_DATAWIDTH_BYTE;
    init.DestDataWidth = LL_DMA_DEST_DATAWIDTH_BYTE;
    init.Priority = LL_DMA_LOW_PRIORITY_MID_WEIGHT;
    init.BlkHWRequest = LL_DMA_HWREQUEST_SINGLEBURST;
    if(tx) {
        init.Direction = LL_DMA_DIRECTION_MEMORY_TO_PERIPH;
        init.Request = UCPD1_TX_DMA_REQUEST;
        init.SrcIncMode = LL_DMA_SRC_INCREMENT;
        // Source address and length are set for each message in ucpd_send.
        init.DestAddress = reinterpret_cast<uintptr_t>(&UCPD1->TXDR);
    } else {
        init.Direction = LL_DMA_DIRECTION_PERIPH_TO_MEMORY;
        init.Request = UCPD1_RX_DMA_REQUEST;
        init.DestIncMode = LL_DMA_DEST_INCREMENT;
        init.SrcAddress = reinterpret_cast<uintptr_t>(&UCPD1->RXDR);
        init.DestAddress = reinterpret_cast<uintptr_t>(ucpd_phy.rx_buf);
        init.BlkDataLength = sizeof(ucpd_phy.rx_buf);
    }
    LL_DMA_Init(GPDMA1, *channel, &init);
}

// A reset channel keeps its configuration; arming sets the block again.
void ucpd_dma_reset(uint32_t channel) {
    // A running GPDMA channel has to be suspended before it can be reset.
    SET_BIT(k31_gpdma1_channel(channel)->CCR, DMA_CCR_SUSP);
    SET_BIT(k31_gpdma1_channel(channel)->CCR, DMA_CCR_RESET);
}

// The transfer uses up the address and the length, so both are loaded again before each message.
void ucpd_rx_arm() {
    LL_DMA_SetDestAddress(GPDMA1, ucpd_phy.rx_dma_ch, reinterpret_cast<uintptr_t>(ucpd_phy.rx_buf));
    LL_DMA_SetBlkDataLength(GPDMA1, ucpd_phy.rx_dma_ch, sizeof(ucpd_phy.rx_buf));
    LL_DMA_EnableChannel(GPDMA1, ucpd_phy.rx_dma_ch);
}

// The channel is armed and the size set before TXSEND, as the peripheral asks for bytes once it
// starts. It appends the CRC itself, so size covers header and objects only.
void ucpd_send(const uint8_t* data, uint32_t size) {
    ucpd_dma_reset(ucpd_phy.tx_dma_ch);
    LL_DMA_SetSrcAddress(GPDMA1, ucpd_phy.tx_dma_ch, reinterpret_cast<uintptr_t>(data));
    LL_DMA_SetBlkDataLength(GPDMA1, ucpd_phy.tx_dma_ch, size);
    LL_DMA_EnableChannel(GPDMA1, ucpd_phy.tx_dma_ch);
    UCPD1->TX_ORDSETR = UCPD_TX_ORDSET_SOP;
    UCPD1->TX_PAYSZR = size;
    MODIFY_REG(UCPD1->CR, UCPD_CR_TXMODE, 0U);
    SET_BIT(UCPD1->CR, UCPD_CR_TXSEND);
}

void ucpd_cc_states(uint8_t* cc1, uint8_t* cc2) {
    // One read for both lines, so the two states belong to the same moment.
    const uint32_t sr = UCPD1->SR.read();
    *cc1 = uint8_t((sr & UCPD_SR_TYPEC_VSTATE_CC1) >> UCPD_SR_TYPEC_VSTATE_CC1_Pos);
    *cc2 = uint8_t((sr & UCPD_SR_TYPEC_VSTATE_CC2) >> UCPD_SR_TYPEC_VSTATE_CC2_Pos);
}

void ucpd_on_receive_end(uint32_t sr) {
    ucpd_dma_reset(ucpd_phy.rx_dma_ch);
    if(sr & UCPD_SR_RXOVR) UCPD1->ICR = UCPD_SR_RXOVR;
    if(sr & (UCPD_SR_RXERR | UCPD_SR_RXOVR)) {
        power_usb_pd_isr_rx_error(ucpd_phy.pd);
    } else {
        // The count can exceed the buffer, while the DMA never writes more than the buffer holds.
        uint32_t size = UCPD1->RX_PAYSZR.read() & 0x3FFU;
        if(size > sizeof(ucpd_phy.rx_buf)) size = sizeof(ucpd_phy.rx_buf);
        // The order matters: the transmitter is taken only when a reply is due, because only a
        // send gives it back.
        if(power_usb_pd_isr_rx(ucpd_phy.pd, ucpd_phy.rx_ord_set, ucpd_phy.rx_buf, size, ucpd_phy.goodcrc) &&
           power_usb_pd_isr_tx_take(ucpd_phy.pd)) {
            ucpd_send(ucpd_phy.goodcrc, sizeof(ucpd_phy.goodcrc));
        }
    }
    // Armed last, after the engine has copied rx_buf; earlier, a new message could overwrite it.
    ucpd_rx_arm();
}

void ucpd_isr(void* context) {
    (void)context;
    // Error and overrun have no interrupt enabled here, so they are added to the mask for
    // ucpd_on_receive_end to see.
    const uint32_t sr = UCPD1->SR.read() & (UCPD1->IMR.read() | UCPD_SR_RXERR | UCPD_SR_RXOVR);
    if(sr & (UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2)) {
        UCPD1->ICR = UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2;
        // Off until the engine's next poll, so a bouncing contact cannot flood the queue.
        SET_BIT(UCPD1->CR, ucpd_detectors);
        uint8_t cc1 = 0;
        uint8_t cc2 = 0;
        ucpd_cc_states(&cc1, &cc2);
        power_usb_pd_isr_cc_event(ucpd_phy.pd, cc1, cc2);
    }
    // Handled before reception, so a transmitter that has just finished is free for the GoodCRC
    // below.
    if(sr & UCPD_SR_TXMSGSENT) {
        UCPD1->ICR = UCPD_SR_TXMSGSENT;
        power_usb_pd_isr_tx_done(ucpd_phy.pd);
    }
    if(sr & UCPD_SR_TXMSGDISC) {
        UCPD1->ICR = UCPD_SR_TXMSGDISC;
        power_usb_pd_isr_tx_done(ucpd_phy.pd);
    }
    // Comes before the message end, which needs the ordered set when both flags are pending.
    if(sr & UCPD_SR_RXORDDET) {
        UCPD1->ICR = UCPD_SR_RXORDDET;
        ucpd_phy.rx_ord_set = uint8_t(UCPD1->RX_ORDSETR.read() & 7U);
    }
    if(sr & UCPD_SR_RXMSGEND) {
        UCPD1->ICR = UCPD_SR_RXMSGEND;
        ucpd_on_receive_end(sr);
    }
    if(sr & UCPD_SR_RXHRSTDET) {
        UCPD1->ICR = UCPD_SR_RXHRSTDET;
        power_usb_pd_isr_hard_reset(ucpd_phy.pd);
    }
}

void ucpd_start(void* phy, PowerUsbPd* pd, uint8_t* cc1, uint8_t* cc2) {
    (void)phy;
    ucpd_phy.pd = pd;
    tavo_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeAnalog);
    tavo_hal_gpio_init_simple(&gpio_ucpd_cc2, GpioModeAnalog);
    tavo_hal_bus_enable(TavoHalBusUCPD1);
    tavo_hal_bus_enable(TavoHalBusCRC);
    // CFGR1's clock and timing fields can be written only while the peripheral is disabled.
    CLEAR_BIT(UCPD1->CFGR1, UCPD_CFGR1_UCPDEN);
    UCPD1->CFGR1 = 1U << UCPD_CFGR1_PSC_UCPDCLK_Pos | 9U << UCPD_CFGR1_TRANSWIN_Pos | 14U << UCPD_CFGR1_IFRGAP_Pos |
                   13U << UCPD_CFGR1_HBITCLKDIV_Pos | UCPD_CFGR1_RXORDSETEN_SOP | UCPD_CFGR1_RXORDSETEN_HRST;
    ucpd_dma_channel(&ucpd_phy.rx_dma_ch, false);
    ucpd_dma_channel(&ucpd_phy.tx_dma_ch, true);
    UCPD1->IMR = ucpd_typec_irqs | UCPD_IMR_RXHRSTDETIE;
    // Turns off the dead-battery pull-downs; the Rd chosen through ANAMODE below takes their
    // place.
    SET_BIT(PWR->UCPDR, PWR_UCPDR_UCPD_DBDIS);
    SET_BIT(UCPD1->CFGR1, UCPD_CFGR1_UCPDEN);
    MODIFY_REG(UCPD1->CR, UCPD_CR_ANAMODE | UCPD_CR_CCENABLE, UCPD_CR_ANAMODE | UCPD_CR_CCENABLE);
    SET_BIT(UCPD1->CFGR1, UCPD_CFGR1_RXDMAEN | UCPD_CFGR1_TXDMAEN);
    // The comparators report their first reading as an event; nothing attached may not.
    const TavoHalCortexTimer timer = tavo_hal_cortex_timer_get(ucpd_first_event_timeout_us);
    while(!(UCPD1->SR.read() & (UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2)) && !tavo_hal_cortex_timer_is_expired(timer)) {
    }
    // The first reading is returned to the caller, so its flags are cleared before the handler
    // could report it again.
    UCPD1->ICR = UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2;
    ucpd_cc_states(cc1, cc2);
    // Installed last, when the engine pointer and both DMA channels the handler uses are in place.
    tavo_hal_interrupt_set_isr_ex(TavoHalInterruptIdUCPD1, TavoHalInterruptPriorityHighest, ucpd_isr, nullptr);
}

void ucpd_set_cc_line(void* phy, uint8_t line) {
    (void)phy;
    if(line) {
        MODIFY_REG(UCPD1->CR, UCPD_CR_PHYCCSEL, line == 2 ? UCPD_CR_PHYCCSEL : 0U);
        // The DMA is armed before the receiver is switched on, so the first byte has somewhere to
        // go; switching off goes the other way round.
        ucpd_dma_reset(ucpd_phy.rx_dma_ch);
        ucpd_rx_arm();
        SET_BIT(UCPD1->IMR, ucpd_message_irqs);
        SET_BIT(UCPD1->CR, UCPD_CR_PHYRXEN);
    } else {
        CLEAR_BIT(UCPD1->CR, UCPD_CR_PHYRXEN);
        ucpd_dma_reset(ucpd_phy.rx_dma_ch);
        CLEAR_BIT(UCPD1->IMR, ucpd_message_irqs);
    }
}

void ucpd_set_detectors(void* phy, bool enable) {
    (void)phy;
    if(enable) {
        CLEAR_BIT(UCPD1->CR, ucpd_detectors);
    } else {
        SET_BIT(UCPD1->CR, ucpd_detectors);
    }
}

// A hard reset is an ordered set without payload, so it needs neither the DMA nor the transmitter
// token.
void ucpd_send_hard_reset(void* phy) {
    (void)phy;
    UCPD1->TX_ORDSETR = UCPD_TX_ORDSET_HARD_RESET;
    SET_BIT(UCPD1->CR, UCPD_CR_TXHRST);
}

// The Type-C interrupts stay enabled, so a detach is still noticed after the fallback.
void ucpd_passive(void* phy) {
    (void)phy;
    CLEAR_BIT(UCPD1->CR, UCPD_CR_PHYRXEN);
    ucpd_dma_reset(ucpd_phy.rx_dma_ch);
    CLEAR_BIT(UCPD1->IMR, ucpd_message_irqs);
}

// The data is not copied; it must stay unchanged until power_usb_pd_isr_tx_done.
void ucpd_transmit(void* phy, const uint8_t* data, uint32_t size) {
    (void)phy;
    ucpd_send(data, size);
}

// Filled by position, so the order must match PowerUsbPdPhy.
constexpr PowerUsbPdPhy ucpd_phy_table = {
    ucpd_start, ucpd_set_cc_line, ucpd_set_detectors, ucpd_send_hard_reset, ucpd_passive,
    ucpd_transmit,
};

} // namespace

// ucpd_phy is a single static object, so this serves one engine.
PowerUsbPd* power_usb_pd_alloc(TavoMessageQueue** queue) {
    return power_usb_pd_alloc_with_phy(queue, &ucpd_phy_table, nullptr);
}
