/*
 * Drives the USART and UART ports through registers: opening, line settings, polled transfers,
 * interrupt-driven reception and DMA in both directions. A constant table holds the wiring of each
 * port, and a second array, indexed by the same id, holds the heap record of a port while it is
 * open. tavo_hal_serial_init creates that record and must come before the calls that use the port;
 * tavo_hal_serial_deinit frees it. Setters that change line settings pause an enabled port around
 * the write. Received data and finished DMA transfers reach the user through two callbacks that
 * share one context pointer.
 */
#include "tavo_hal_serial.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <k31_ll.h>
#include <k31_usart.h>

#include "tavo_crash.h"
#include "tavo_hal_bus.h"
#include "tavo_hal_clock.h"
#include "tavo_hal_cortex.h"
#include "tavo_hal_dma.h"
#include "tavo_hal_interrupt.h"
#include "tavo_hal_resources.h"
#include "tavo_thread.h"

namespace {

constexpr uint32_t tavo_hal_serial_baud_min = 10;
constexpr uint32_t tavo_hal_serial_baud_max = 20000000;
// Each bit takes 16 clock cycles with normal oversampling and 8 with OVER8. At 160 MHz, 16 cycles
// allow at most 10 Mbaud, while 8 cycles reach the 20 Mbaud maximum.
constexpr uint32_t tavo_hal_serial_over8_above = 10000000;
// Largest value of a 16-bit block counter; 65536 would be stored as 0 and 65537 as 1.
constexpr uint32_t tavo_hal_serial_dma_max = 65535;

// Fixed wiring of one port. clock_sel_pos is the bit position of the port's clock selector, in
// CCIPR2 when clock_in_ccipr2 is set and in CCIPR1 otherwise.
struct TavoHalSerialPort {
    uint32_t instance; /* 1..6, k31_usart() */
    TavoHalBus bus;
    GpioAltFn alt_fn;
    std::array<const GpioPin*, TavoHalSerialPinCount> pins; /* Tx, Rx, Rts, Cts; NULL: not wired */
    TavoHalInterruptId interrupt_id;
    uint32_t tx_request;
    uint32_t rx_request;
    bool clock_in_ccipr2;
    uint32_t clock_sel_pos;
};

// Indexed by handle->id, so the order of the entries must follow the id values. In each entry the
// transmit DMA request comes before the receive one. Ports 3 to 5 have no pins: they can be
// opened, but the pin setup does nothing for them.
const std::array<TavoHalSerialPort, TavoHalSerialIdMax> tavo_hal_serial_ports = {{
    {1, TavoHalBusUSART1, GpioAltFn7USART1, {&gpio_usart1_tx, &gpio_usart1_rx, &gpio_usart1_rts, &gpio_usart1_cts},
     TavoHalInterruptIdUsart1, 25, 24, false, RCC_CCIPR1_USART1SEL_Pos},
    {2, TavoHalBusUSART2, GpioAltFn7USART2, {&gpio_usart2_tx, &gpio_usart2_rx, nullptr, nullptr},
     TavoHalInterruptIdUsart2, 27, 26, false, RCC_CCIPR1_USART2SEL_Pos},
    {3, TavoHalBusUSART3, GpioAltFn7USART3, {}, TavoHalInterruptIdUsart3, 29, 28, false, RCC_CCIPR1_USART3SEL_Pos},
    {4, TavoHalBusUART4, GpioAltFn8UART4, {}, TavoHalInterruptIdUart4, 31, 30, false, RCC_CCIPR1_UART4SEL_Pos},
    {5, TavoHalBusUART5, GpioAltFn8UART5, {}, TavoHalInterruptIdUart5, 33, 32, false, RCC_CCIPR1_UART5SEL_Pos},
    {6, TavoHalBusUSART6, GpioAltFn7USART6, {&gpio_log_usart_tx, &gpio_log_usart_rx, nullptr, nullptr},
     TavoHalInterruptIdUsart6, 122, 121, true, RCC_CCIPR2_USART6SEL_Pos},
}};

// State of an open port. It is allocated zeroed, so the callbacks start as null and the handlers
// skip them until tavo_hal_serial_set_callback has run.
struct TavoHalSerial {
    TavoHalSerialHandle* handle;
    USART_TypeDef* usart;
    TavoHalSerialRxCallback rx_callback;
    TavoHalSerialTxCallback tx_callback;
    void* callback_context;
    // Both channels are held from init to deinit, even if the port is never used with DMA.
    uint32_t dma_rx_channel;
    uint32_t dma_tx_channel;
    // True while the USART interrupt handler is installed with this record as its context; deinit
    // uses it to decide whether the handler must be removed before the record is freed.
    bool async_rx;
};

// A null slot means the port is closed. Init refuses a slot that is in use, and
// tavo_hal_serial_get refuses an empty one.
std::array<TavoHalSerial*, TavoHalSerialIdMax> tavo_hal_serial;

enum class TavoHalSerialPinMode { Analog, AltFn, AltFnPullUp };

// Unwired pins are skipped here, so callers need not check the table first.
void tavo_hal_serial_pin_set(const TavoHalSerialPort& port, TavoHalSerialPin pin, TavoHalSerialPinMode mode,
                             GpioSpeed speed) {
    const GpioPin* gpio = port.pins[pin];
    if(!gpio) return;
    if(mode == TavoHalSerialPinMode::Analog) {
        tavo_hal_gpio_init(gpio, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
        return;
    }
    const GpioPull pull = mode == TavoHalSerialPinMode::AltFnPullUp ? GpioPullUp : GpioPullNo;
    tavo_hal_gpio_init_ex(gpio, GpioModeAltFunctionPushPull, pull, speed, port.alt_fn);
}

TavoHalSerial* tavo_hal_serial_get(TavoHalSerialHandle* handle) {
    tavo_check(handle);
    tavo_check(handle->id < TavoHalSerialIdMax);
    TavoHalSerial* serial = tavo_hal_serial[handle->id];
    tavo_check(serial);
    return serial;
}

// Does not check the id: use it after tavo_hal_serial_get or an equivalent range check.
const TavoHalSerialPort& tavo_hal_serial_port(TavoHalSerialHandle* handle) {
    return tavo_hal_serial_ports[handle->id];
}

bool tavo_hal_serial_is_enabled(TavoHalSerial* serial) {
    return READ_BIT(serial->usart->CR1, USART_CR1_UE);
}

// Builds the set of acknowledge flags that the hardware raises for the enabled directions. With TE
// set and RE clear the result is TEACK alone; with both clear it is 0, so waiting on it must not
// expect a flag.
uint32_t tavo_hal_serial_acks(TavoHalSerial* serial) {
    const uint32_t cr1 = serial->usart->CR1.read();
    return ((cr1 & USART_CR1_TE) ? USART_ISR_TEACK : 0U) | ((cr1 & USART_CR1_RE) ? USART_ISR_REACK : 0U);
}

// Runs `change` with the port disabled when it is enabled.
template <typename F>
void tavo_hal_serial_suspended(TavoHalSerialHandle* handle, F change) {
    // A port that was disabled stays disabled afterwards, which lets init call the setters before
    // the first start. Pausing an enabled port cuts off a frame in progress, so callers should let
    // traffic finish before changing settings.
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    const bool enabled = tavo_hal_serial_is_enabled(serial);
    if(enabled) tavo_hal_serial_suspend(handle);
    change(serial);
    if(enabled) tavo_hal_serial_resume(handle);
}

// A direction that is switched off has its pin parked as analog. The receive pin gets a pull-up
// because an idle serial line is high: without it, an unconnected input could float low and be
// taken for a start bit.
void tavo_hal_serial_set_direction(TavoHalSerial* serial, TavoHalSerialDirection direction) {
    const TavoHalSerialPort& port = tavo_hal_serial_port(serial->handle);
    const bool tx = direction & TavoHalSerialDirectionTx;
    const bool rx = direction & TavoHalSerialDirectionRx;
    tavo_hal_serial_pin_set(port, TavoHalSerialPinTx, tx ? TavoHalSerialPinMode::AltFn : TavoHalSerialPinMode::Analog,
                            GpioSpeedHigh);
    tavo_hal_serial_pin_set(port, TavoHalSerialPinRx,
                            rx ? TavoHalSerialPinMode::AltFnPullUp : TavoHalSerialPinMode::Analog, GpioSpeedHigh);
    MODIFY_REG(serial->usart->CR1, USART_CR1_TE | USART_CR1_RE, (tx ? USART_CR1_TE : 0U) | (rx ? USART_CR1_RE : 0U));
}

// DMA channels: single bytes, burst 1, low priority with middle weight, the port's request,
// memory side and linked-list fetches on port 1. Programmed again at every start because the
// channel is reset in between.
void tavo_hal_serial_dma_configure(TavoHalSerial* serial, bool tx) {
    const TavoHalSerialPort& port = tavo_hal_serial_port(serial->handle);
    LL_DMA_InitTypeDef init;
    // The defaults leave both address increments fixed. Each branch below turns on the increment
    // for the memory side, so the USART data register address stays put. The memory address and
    // length are filled in by tavo_hal_serial_dma_start.
    LL_DMA_StructInit(&init);
    init.SrcDataWidth = LL_DMA_SRC_DATAWIDTH_BYTE;
    init.DestDataWidth = LL_DMA_DEST_DATAWIDTH_BYTE;
    init.Priority = LL_DMA_LOW_PRIORITY_MID_WEIGHT;
    init.BlkHWRequest = LL_DMA_HWREQUEST_SINGLEBURST;
    init.LinkAllocatedPort = LL_DMA_LINK_ALLOCATED_PORT1;
    if(tx) {
        init.Direction = LL_DMA_DIRECTION_MEMORY_TO_PERIPH;
        init.Request = port.tx_request;
        init.SrcIncMode = LL_DMA_SRC_INCREMENT;
        init.SrcAllocatedPort = LL_DMA_SRC_ALLOCATED_PORT1;
        init.DestAddress = reinterpret_cast<uintptr_t>(&serial->usart->TDR);
    } else {
        init.Direction = LL_DMA_DIRECTION_PERIPH_TO_MEMORY;
        init.Request = port.rx_request;
        init.DestIncMode = LL_DMA_DEST_INCREMENT;
        init.DestAllocatedPort = LL_DMA_DEST_ALLOCATED_PORT1;
        init.SrcAddress = reinterpret_cast<uintptr_t>(&serial->usart->RDR);
    }
    const uint32_t channel = tx ? serial->dma_tx_channel : serial->dma_rx_channel;
    LL_DMA_Init(GPDMA1, channel, &init);
    // Enabled on every configuration, since a channel reset also drops its interrupt enables.
    LL_DMA_EnableIT_TC(GPDMA1, channel);
}

// Shared by the DMA interrupt and tavo_hal_serial_dma_tx_poll. Whichever sees the flag first
// clears it, so one finished transfer gives one callback. The callback comes last, with the
// channel already halted, so it can start the next transfer.
void tavo_hal_serial_dma_tx_done(TavoHalSerial* serial) {
    if(!LL_DMA_IsActiveFlag_TC(GPDMA1, serial->dma_tx_channel)) return;
    LL_DMA_ClearFlag_TC(GPDMA1, serial->dma_tx_channel);
    tavo_hal_dma_halt_gpdma_channel(serial->dma_tx_channel);
    if(serial->tx_callback) {
        serial->tx_callback(serial->handle, TavoHalSerialTxEventComplete, serial->callback_context);
    }
}

// Installed for both channels of a port, so it checks both flags whichever channel raised the
// interrupt. The context is the handle, not the record as in tavo_hal_serial_isr.
void tavo_hal_serial_dma_isr(void* context) {
    TavoHalSerialHandle* handle = static_cast<TavoHalSerialHandle*>(context);
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    if(LL_DMA_IsActiveFlag_TC(GPDMA1, serial->dma_rx_channel)) {
        LL_DMA_ClearFlag_TC(GPDMA1, serial->dma_rx_channel);
        tavo_hal_dma_halt_gpdma_channel(serial->dma_rx_channel);
        // For DMA reception this event means the whole requested block has arrived, not a single
        // byte.
        if(serial->rx_callback) serial->rx_callback(handle, TavoHalSerialRxEventData, serial->callback_context);
    }
    tavo_hal_serial_dma_tx_done(serial);
}

// The channel number must be stored in the record before the configuration step, which reads it
// from there.
void tavo_hal_serial_dma_setup(TavoHalSerial* serial, bool tx) {
    uint32_t channel = 0;
    tavo_check(tavo_hal_dma_allocate_gpdma_channel(&channel));
    (tx ? serial->dma_tx_channel : serial->dma_rx_channel) = channel;
    tavo_hal_serial_dma_configure(serial, tx);
    tavo_hal_interrupt_set_isr_ex(tavo_hal_dma_get_gpdma_interrupt_id(channel), TavoHalInterruptPriorityNormal,
                                  tavo_hal_serial_dma_isr, serial->handle);
}

// The request is cut first, then the channel is halted and its handler removed. The channel is
// freed last, so its next owner cannot inherit a running transfer or this port's handler.
void tavo_hal_serial_dma_teardown(TavoHalSerial* serial, bool tx) {
    const uint32_t channel = tx ? serial->dma_tx_channel : serial->dma_rx_channel;
    CLEAR_BIT(serial->usart->CR3, tx ? USART_CR3_DMAT : USART_CR3_DMAR);
    tavo_hal_dma_halt_gpdma_channel(channel);
    tavo_hal_interrupt_set_isr(tavo_hal_dma_get_gpdma_interrupt_id(channel), nullptr, nullptr);
    tavo_hal_dma_free_gpdma_channel(channel);
}

// Restarts the channel from scratch, abandoning a transfer that is still running. The memory must
// stay valid until the completion callback or a stop, because the DMA accesses it after this
// function returns.
void tavo_hal_serial_dma_start(TavoHalSerial* serial, bool tx, uintptr_t memory, size_t size) {
    const uint32_t request = tx ? USART_CR3_DMAT : USART_CR3_DMAR;
    const uint32_t channel = tx ? serial->dma_tx_channel : serial->dma_rx_channel;
    // CR3 holds the request bits of both directions and is changed by read-modify-write, so an
    // interrupt in between could lose an update. The guard also keeps the completion handler away
    // from a half-programmed channel.
    TavoCriticalGuard guard;
    CLEAR_BIT(serial->usart->CR3, request);
    tavo_hal_dma_halt_gpdma_channel(channel);
    tavo_hal_serial_dma_configure(serial, tx);
    LL_DMA_SetBlkDataLength(GPDMA1, channel, static_cast<uint32_t>(size));
    if(tx) {
        LL_DMA_SetSrcAddress(GPDMA1, channel, memory);
    } else {
        LL_DMA_SetDestAddress(GPDMA1, channel, memory);
    }
    LL_DMA_EnableChannel(GPDMA1, channel);
    // The USART request goes on last, so the first request finds a channel that is fully
    // programmed and enabled.
    SET_BIT(serial->usart->CR3, request);
}

// Collects the pending conditions into one event mask and passes them to the callback in one call.
// A byte received with noise, for instance, gives Data combined with NoiseError.
void tavo_hal_serial_isr(void* context) {
    TavoHalSerial* serial = static_cast<TavoHalSerial*>(context);
    USART_TypeDef* usart = serial->usart;
    const uint32_t isr = usart->ISR.read();
    // The handler does not read the data register. The callback has to do so with
    // tavo_hal_serial_rx, since the receive condition stays active while the FIFO holds data and
    // would raise the interrupt again.
    uint8_t events = (isr & USART_ISR_RXNE_RXFNE) ? uint8_t(TavoHalSerialRxEventData) : uint8_t(0);
    struct ErrorFlag {
        uint32_t flag;
        uint32_t clear;
        TavoHalSerialRxEvent event;
    };
    static constexpr ErrorFlag errors[] = {
        {USART_ISR_FE, USART_ICR_FECF, TavoHalSerialRxEventFrameError},
        {USART_ISR_NE, USART_ICR_NECF, TavoHalSerialRxEventNoiseError},
        {USART_ISR_PE, USART_ICR_PECF, TavoHalSerialRxEventParityError},
        {USART_ISR_ORE, USART_ICR_ORECF, TavoHalSerialRxEventOverrunError},
    };
    for(const ErrorFlag& e : errors) {
        if(!(isr & e.flag)) continue;
        // ICR clears the flags written as 1 and ignores zeros, so a plain assignment clears this
        // error and leaves the others for their own turn.
        usart->ICR = e.clear;
        events |= e.event;
    }
    if(serial->rx_callback) serial->rx_callback(serial->handle, events, serial->callback_context);
}

// Turns n, the upper part of the clock-to-baud ratio, into a PRESC code whose divider is larger
// than n, so the divided ratio fits the 16-bit baud register. Codes 0 to 6 divide by 1, 2, 4, 6,
// 8, 10 and 12; codes 7 to 11 divide by 16, 32, 64, 128 and 256. At 160 MHz and 300 baud the ratio
// is 533333, n is 8 and the code is 5: dividing by 10 leaves 53333.
uint32_t tavo_hal_serial_prescaler(uint32_t n) {
    if(n < 2) return n;
    if(n < 12) return n / 2U + 1U;
    if(n < 16) return 7;
    if(n < 32) return 8;
    if(n < 64) return 9;
    if(n < 128) return 10;
    return 11;
}

} // namespace

void tavo_hal_serial_init(TavoHalSerialHandle* handle, uint32_t baud_rate) {
    tavo_check(handle);
    tavo_check(handle->id < TavoHalSerialIdMax);
    tavo_check(tavo_hal_serial[handle->id] == nullptr);
    const TavoHalSerialPort& port = tavo_hal_serial_port(handle);

    TavoHalSerial* serial = static_cast<TavoHalSerial*>(calloc(1, sizeof(TavoHalSerial)));
    serial->handle = handle;
    serial->usart = k31_usart(port.instance);
    // The slot is filled before the setters below run, because they look the record up through the
    // handle.
    tavo_hal_serial[handle->id] = serial;

    // Possible before the bus clock is on, because DMA setup takes just the addresses of the USART
    // data registers and does not access them.
    tavo_hal_serial_dma_setup(serial, false);
    tavo_hal_serial_dma_setup(serial, true);

    {
        // The clock selection register is shared with other peripherals, so its read-modify-write
        // must not be interrupted. The system clock is selected because the baud rate calculation
        // starts from SystemCoreClock.
        TavoCriticalGuard guard;
        Reg32& ccipr = port.clock_in_ccipr2 ? RCC->CCIPR2 : RCC->CCIPR1;
        MODIFY_REG(ccipr, RCC_USARTSEL_Msk << port.clock_sel_pos, RCC_USARTSEL_SYSCLK << port.clock_sel_pos);
    }
    tavo_hal_bus_enable(port.bus);

    tavo_hal_serial_set_direction(serial, TavoHalSerialDirectionTxRx);
    tavo_hal_serial_set_config(handle, TavoHalSerialConfigDataBits8, TavoHalSerialConfigParityNone,
                               TavoHalSerialConfigStopBits_1);
    tavo_hal_serial_set_baud_rate(handle, baud_rate);
    tavo_hal_serial_set_hw_flow_control(handle, TavoHalSerialHwFlowControlNone);

    // FIFO settings can be written just while the USART is disabled, so they come before the
    // resume.
    MODIFY_REG(serial->usart->CR3, USART_CR3_TXFTCFG | USART_CR3_RXFTCFG, 0U);
    SET_BIT(serial->usart->CR1, USART_CR1_FIFOEN);
    tavo_hal_serial_resume(handle);
    // Starts the user with empty FIFOs, dropping whatever was received since the port was enabled.
    tavo_hal_serial_clear(handle, TavoHalSerialDirectionTxRx);
}

void tavo_hal_serial_deinit(TavoHalSerialHandle* handle) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    const TavoHalSerialPort& port = tavo_hal_serial_port(handle);
    CLEAR_BIT(serial->usart->CR1, USART_CR1_UE);
    // A handler left installed would run on the freed record and block the next open.
    if(serial->async_rx) tavo_hal_serial_async_rx_stop(handle);
    // The registers are still needed by the teardown and the direction change, so the bus clock is
    // switched off after them.
    tavo_hal_serial_dma_teardown(serial, false);
    tavo_hal_serial_dma_teardown(serial, true);
    tavo_hal_serial_set_direction(serial, TavoHalSerialDirectionNone);
    tavo_hal_bus_disable(port.bus);
    tavo_hal_serial[handle->id] = nullptr;
    free(serial);
}

// The enabled directions are read before UE is cleared. With neither enabled, the mask is 0 and
// the comparison would hold forever, which is why the loop tests acks first.
void tavo_hal_serial_suspend(TavoHalSerialHandle* handle) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    const uint32_t acks = tavo_hal_serial_acks(serial);
    CLEAR_BIT(serial->usart->CR1, USART_CR1_UE);
    while(acks && (serial->usart->ISR.read() & acks) == acks) {
    }
}

// Returns once the hardware has acknowledged each enabled direction, so a transfer can start right
// away. With no direction enabled the loop ends at once.
void tavo_hal_serial_resume(TavoHalSerialHandle* handle) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    const uint32_t acks = tavo_hal_serial_acks(serial);
    SET_BIT(serial->usart->CR1, USART_CR1_UE);
    while((serial->usart->ISR.read() & acks) != acks) {
    }
}

// All three settings are decoded before the port is paused, which keeps the interruption short and
// rejects a bad value before the registers change.
void tavo_hal_serial_set_config(TavoHalSerialHandle* handle, TavoHalSerialConfigDataBits data_bits,
                                TavoHalSerialConfigParity parity, TavoHalSerialConfigStopBits stop_bits) {
    uint32_t word = 0;
    switch(data_bits) {
    // The word length is split over two bits: M1 alone selects 7 bits, M0 alone 9, and neither 8.
    // The later write clears both, so no bit of the previous length survives.
    case TavoHalSerialConfigDataBits7: word = USART_CR1_M1; break;
    case TavoHalSerialConfigDataBits8: word = 0; break;
    case TavoHalSerialConfigDataBits9: word = USART_CR1_M0; break;
    default: tavo_crash("Serial: Invalid data bits");
    }
    uint32_t parity_bits = 0;
    switch(parity) {
    case TavoHalSerialConfigParityNone: parity_bits = 0; break;
    // PEIE goes with parity so that a parity error raises the USART interrupt, which reports it
    // when asynchronous reception is on.
    case TavoHalSerialConfigParityEven: parity_bits = USART_CR1_PCE | USART_CR1_PEIE; break;
    case TavoHalSerialConfigParityOdd: parity_bits = USART_CR1_PCE | USART_CR1_PS | USART_CR1_PEIE; break;
    default: tavo_crash("Serial: Invalid parity");
    }
    uint32_t stop = 0;
    switch(stop_bits) {
    // The stop bit codes are not in order of length: STOP_0 alone is half a bit, STOP_1 alone two
    // bits, and both together one and a half.
    case TavoHalSerialConfigStopBits_0_5: stop = USART_CR2_STOP_0; break;
    case TavoHalSerialConfigStopBits_1: stop = 0; break;
    case TavoHalSerialConfigStopBits_1_5: stop = USART_CR2_STOP_0 | USART_CR2_STOP_1; break;
    case TavoHalSerialConfigStopBits_2: stop = USART_CR2_STOP_1; break;
    default: tavo_crash("Serial: Invalid stop bits");
    }
    tavo_hal_serial_suspended(handle, [&](TavoHalSerial* serial) {
        MODIFY_REG(serial->usart->CR1, USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_PEIE,
                   word | parity_bits);
        MODIFY_REG(serial->usart->CR2, USART_CR2_STOP, stop);
    });
}

// The limits are the same for each port, and the port need not be open.
bool tavo_hal_serial_is_baud_rate_supported(TavoHalSerialHandle* handle, uint32_t baud_rate) {
    tavo_check(handle);
    return baud_rate >= tavo_hal_serial_baud_min && baud_rate <= tavo_hal_serial_baud_max;
}

void tavo_hal_serial_set_baud_rate(TavoHalSerialHandle* handle, uint32_t baud_rate) {
    tavo_check(tavo_hal_serial_is_baud_rate_supported(handle, baud_rate));
    const uint32_t ratio = SystemCoreClock / baud_rate;
    const bool over8 = baud_rate > tavo_hal_serial_over8_above;
    // With OVER8 the baud register holds twice the ratio, so the ratio must fit in 15 bits instead
    // of 16. For 115200 baud at 160 MHz the ratio is 1388, the shifted value is 0 and the clock
    // stays undivided.
    const uint32_t presc = tavo_hal_serial_prescaler(over8 ? ratio >> 15 : ratio >> 16);
    tavo_hal_serial_suspended(handle, [&](TavoHalSerial* serial) {
        MODIFY_REG(serial->usart->CR1, USART_CR1_OVER8, over8 ? USART_CR1_OVER8 : 0U);
        serial->usart->PRESC = presc;
        // Must get the same prescaler and oversampling as were just written, since the divisor is
        // computed from them.
        LL_USART_SetBaudRate(serial->usart, SystemCoreClock, presc, over8 ? LL_USART_OVERSAMPLING_8 : 0U,
                             baud_rate);
    });
}

// Computed back from the registers, so it gives the rate really set, including divisor rounding,
// or the rate found by automatic detection.
uint32_t tavo_hal_serial_get_baud_rate(TavoHalSerialHandle* handle) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    const uint32_t presc = serial->usart->PRESC.read() & USART_PRESC_PRESCALER;
    const uint32_t over8 = READ_BIT(serial->usart->CR1, USART_CR1_OVER8);
    return LL_USART_GetBaudRate(serial->usart, SystemCoreClock, presc, over8);
}

// Needs incoming traffic that matches the chosen mode. Returns true if a rate was measured in time
// without an error. It yields while waiting, so call it from a thread and not from an interrupt.
bool tavo_hal_serial_set_auto_baud_rate(TavoHalSerialHandle* handle, TavoHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout_ms) {
    tavo_check(mode <= TavoHalSerialAutoBaudRateMode0x55Frame);
    tavo_hal_serial_suspended(handle, [&](TavoHalSerial* serial) {
        MODIFY_REG(serial->usart->CR2, USART_CR2_ABRMODE | USART_CR2_ABREN,
                   (static_cast<uint32_t>(mode) << USART_CR2_ABRMODE_Pos) | USART_CR2_ABREN);
    });
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    serial->usart->RQR = USART_RQR_ABRRQ;
    TavoHalCortexDeadline deadline(timeout_ms);
    // A detection that never finishes is a failure, like one that reports an error.
    while(!(serial->usart->ISR.read() & USART_ISR_ABRF)) {
        if(deadline.expired()) return false;
        tavo_thread_yield();
    }
    return !(serial->usart->ISR.read() & USART_ISR_ABRE);
}

void tavo_hal_serial_set_hw_flow_control(TavoHalSerialHandle* handle, TavoHalSerialHwFlowControl mode) {
    // Called for its check that the port is open; the record itself is fetched again inside the
    // suspended change.
    tavo_hal_serial_get(handle);
    const TavoHalSerialPort& port = tavo_hal_serial_port(handle);
    // Ports without both pins ignore the request silently, which lets init call this for each
    // port.
    if(!port.pins[TavoHalSerialPinRts] || !port.pins[TavoHalSerialPinCts]) return;
    tavo_check(mode <= TavoHalSerialHwFlowControlRtsCts);
    const bool rts = mode & TavoHalSerialHwFlowControlRts;
    const bool cts = mode & TavoHalSerialHwFlowControlCts;
    tavo_hal_serial_suspended(handle, [&](TavoHalSerial* serial) {
        tavo_hal_serial_pin_set(port, TavoHalSerialPinRts,
                                rts ? TavoHalSerialPinMode::AltFn : TavoHalSerialPinMode::Analog, GpioSpeedLow);
        // CTS is active low, so with the pull-up an unconnected input reads as "not ready" and
        // holds transmission back.
        tavo_hal_serial_pin_set(port, TavoHalSerialPinCts,
                                cts ? TavoHalSerialPinMode::AltFnPullUp : TavoHalSerialPinMode::Analog, GpioSpeedLow);
        MODIFY_REG(serial->usart->CR3, USART_CR3_RTSE | USART_CR3_CTSE,
                   (rts ? USART_CR3_RTSE : 0U) | (cts ? USART_CR3_CTSE : 0U));
    });
}

void tavo_hal_serial_set_callback(TavoHalSerialHandle* handle, TavoHalSerialTxCallback tx_callback,
                                  TavoHalSerialRxCallback rx_callback, void* context) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    // Keeps an interrupt from pairing a new callback with the old context.
    TavoCriticalGuard guard;
    serial->tx_callback = tx_callback;
    serial->rx_callback = rx_callback;
    serial->callback_context = context;
}

// Busy-waits for FIFO space and returns how many bytes were queued. The timeout covers the whole
// buffer, not each byte: if it runs out with the FIFO full after 10 of 64 bytes, the result is 10
// and the caller can go on from there. Queued bytes may still be on their way out when it returns.
size_t tavo_hal_serial_tx(TavoHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    tavo_check(buffer);
    tavo_check(size > 0);
    const bool forever = timeout_ms == TavoWaitForever;
    // When waiting forever the deadline is a dummy, since the loop tests forever first.
    TavoHalCortexDeadline deadline(forever ? 0 : timeout_ms);
    for(size_t i = 0; i < size; i++) {
        while(!(serial->usart->ISR.read() & USART_ISR_TXE_TXFNF)) {
            if(!forever && deadline.expired()) return i;
        }
        serial->usart->TDR = buffer[i];
    }
    return size;
}

bool tavo_hal_serial_tx_wait_complete(TavoHalSerialHandle* handle, uint32_t timeout_ms) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    TavoHalCortexDeadline deadline(timeout_ms);
    while(!(serial->usart->ISR.read() & USART_ISR_TXFE)) {
        if(deadline.expired()) return false;
    }
    return true;
}

bool tavo_hal_serial_rx_available(TavoHalSerialHandle* handle) {
    return tavo_hal_serial_get(handle)->usart->ISR.read() & USART_ISR_RXNE_RXFNE;
}

// Does not wait or check: call it after tavo_hal_serial_rx_available or from the receive callback.
// The cast keeps the low eight bits, so the ninth bit of a 9-bit word is dropped.
uint8_t tavo_hal_serial_rx(TavoHalSerialHandle* handle) {
    return static_cast<uint8_t>(tavo_hal_serial_get(handle)->usart->RDR.read());
}

// Set the receive callback first, because the handler relies on it to take bytes out of the FIFO.
// report_errors adds an interrupt for line errors; without it, error flags still appear in the
// event mask whenever the handler runs for another reason.
void tavo_hal_serial_async_rx_start(TavoHalSerialHandle* handle, bool report_errors) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    TavoCriticalGuard guard;
    // The handler must be in place before the interrupt sources are enabled; the stop function
    // goes in the opposite order.
    tavo_hal_interrupt_set_isr_ex(tavo_hal_serial_port(handle).interrupt_id, TavoHalInterruptPriorityNormal,
                                  tavo_hal_serial_isr, serial);
    serial->async_rx = true;
    SET_BIT(serial->usart->CR1, USART_CR1_RXNEIE_RXFNEIE);
    if(report_errors) SET_BIT(serial->usart->CR3, USART_CR3_EIE);
}

void tavo_hal_serial_async_rx_stop(TavoHalSerialHandle* handle) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    TavoCriticalGuard guard;
    CLEAR_BIT(serial->usart->CR1, USART_CR1_RXNEIE_RXFNEIE);
    CLEAR_BIT(serial->usart->CR3, USART_CR3_EIE);
    tavo_hal_interrupt_set_isr(tavo_hal_serial_port(handle).interrupt_id, nullptr, nullptr);
    serial->async_rx = false;
}

// Returns at once, and the buffer must stay unchanged until the complete event. That event means
// the DMA has handed over the last byte, which may still be waiting in the FIFO.
void tavo_hal_serial_dma_tx(TavoHalSerialHandle* handle, const uint8_t* buffer, size_t size) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    // The block counter has 16 bits: a larger size must not silently become a shorter one.
    tavo_check(buffer);
    tavo_check(size > 0 && size <= tavo_hal_serial_dma_max);
    tavo_hal_serial_dma_start(serial, true, reinterpret_cast<uintptr_t>(buffer), size);
}

void tavo_hal_serial_dma_tx_poll(TavoHalSerialHandle* handle) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    // Keeps the DMA interrupt from handling the same completion between the flag check and its
    // clearing. The transmit callback therefore runs inside the critical section and should be
    // short.
    TavoCriticalGuard guard;
    tavo_hal_serial_dma_tx_done(serial);
}

void tavo_hal_serial_dma_tx_stop(TavoHalSerialHandle* handle) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    TavoCriticalGuard guard;
    CLEAR_BIT(serial->usart->CR3, USART_CR3_DMAT);
    tavo_hal_dma_halt_gpdma_channel(serial->dma_tx_channel);
    // Without this, a transfer that finished just before the stop would still be reported as
    // complete by a pending interrupt or a later poll.
    LL_DMA_ClearFlag_TC(GPDMA1, serial->dma_tx_channel);
    // Discards bytes the DMA had already moved into the FIFO but that were not yet sent.
    serial->usart->RQR = USART_RQR_TXFRQ;
}

// The callback comes when size bytes have arrived; a shorter message gives no event and leaves the
// transfer waiting.
void tavo_hal_serial_dma_rx_start(TavoHalSerialHandle* handle, uint8_t* buffer, size_t size) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    tavo_check(buffer);
    tavo_check(size > 0 && size <= tavo_hal_serial_dma_max);
    tavo_hal_serial_dma_start(serial, false, reinterpret_cast<uintptr_t>(buffer), size);
}

void tavo_hal_serial_dma_rx_stop(TavoHalSerialHandle* handle) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    TavoCriticalGuard guard;
    // With the request off, further bytes stay in the receive FIFO, where tavo_hal_serial_rx can
    // read them.
    CLEAR_BIT(serial->usart->CR3, USART_CR3_DMAR);
    tavo_hal_dma_halt_gpdma_channel(serial->dma_rx_channel);
}

// Discards queued data in the chosen directions and waits until the flags confirm it. Pending
// transmit bytes are dropped, not sent.
void tavo_hal_serial_clear(TavoHalSerialHandle* handle, TavoHalSerialDirection direction) {
    TavoHalSerial* serial = tavo_hal_serial_get(handle);
    if(direction & TavoHalSerialDirectionTx) {
        serial->usart->RQR = USART_RQR_TXFRQ;
        while(!(serial->usart->ISR.read() & USART_ISR_TXFE)) {
        }
    }
    if(direction & TavoHalSerialDirectionRx) {
        serial->usart->RQR = USART_RQR_RXFRQ;
        while(serial->usart->ISR.read() & USART_ISR_RXNE_RXFNE) {
        }
    }
}
