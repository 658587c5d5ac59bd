// USART1-3, UART4-5 and USART6 in FIFO mode: 8-deep transmit and receive FIFOs, a shift
// register that takes one frame time per character at the rate the kernel clock, PRESC, OVER8
// and BRR give, the flags, line errors, automatic baud-rate detection, RTS/CTS flow control,
// DMA requests through the GPDMA model and the "serial" control command. What sits at the far
// end of each line is a UsartPeer (sim/mcu/usart.hpp).
#include "sim/mcu/usart.hpp"

#include "k31_usart.h"
#include "models.hpp"
#include "sim/host/control.hpp"
#include "sim/mcu/strict.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>

namespace sim::mcu {
namespace {

constexpr uint32_t kErrorFlags = USART_ISR_PE | USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE;
// ICR writes are masked with this, which relies on clear bits sharing the ISR positions. ABRF and
// ABRE are absent: arming a new detection clears them.
constexpr uint32_t kClearable = kErrorFlags | USART_ISR_IDLE | USART_ISR_TC | USART_ISR_CTSIF;
// Relative to the port's own rate: at 115200 the allowed difference is 3456, so a peer at 112000
// is received and one at 110000 gives a framing error.
constexpr double kRateTolerance = 0.03;

struct PortInfo {
    const char* name;
    const char* gate_name;
    unsigned irq;
    uint32_t tx_request;
    uint32_t rx_request;
    bool apb2;          // enable and reset bits in APB2ENR/APB2RSTR, else APB1ENR1/APB1RSTR1
    uint32_t reset_bit;
    bool ccipr2;        // clock selection in CCIPR2, else CCIPR1
    uint32_t sel_pos;
    bool wired;         // the board has its Tx and Rx pins
    Signal tx, rx;
};

// Entry i describes port i + 1; ports() and port_by_name() both depend on this order.
constexpr PortInfo kPorts[kUsartCount] = {
    {"usart1", "USART1", USART1_IRQn, 25, 24, true, 1u << 14, false, RCC_CCIPR1_USART1SEL_Pos, true,
     Signal::Usart1Tx, Signal::Usart1Rx},
    {"usart2", "USART2", USART2_IRQn, 27, 26, false, 1u << 17, false, RCC_CCIPR1_USART2SEL_Pos, true,
     Signal::Usart2Tx, Signal::Usart2Rx},
    {"usart3", "USART3", USART3_IRQn, 29, 28, false, 1u << 18, false, RCC_CCIPR1_USART3SEL_Pos, false, {}, {}},
    {"uart4", "UART4", UART4_IRQn, 31, 30, false, 1u << 19, false, RCC_CCIPR1_UART4SEL_Pos, false, {}, {}},
    {"uart5", "UART5", UART5_IRQn, 33, 32, false, 1u << 20, false, RCC_CCIPR1_UART5SEL_Pos, false, {}, {}},
    {"usart6", "USART6", USART6_IRQn, 122, 121, false, 1u << 25, true, RCC_CCIPR2_USART6SEL_Pos, true,
     Signal::Usart6Tx, Signal::Usart6Rx},
};

// Configuration the chip takes only while UE is clear.
constexpr uint32_t kCr1Locked = USART_CR1_M | USART_CR1_OVER8 | USART_CR1_PCE | USART_CR1_PS |
                                USART_CR1_WAKE | USART_CR1_FIFOEN | (0x3FFu << 16);  // DEAT, DEDT
// Listed the other way round from CR1 and CR3: the hook passes the complement, so the rest of CR2
// is locked while UE is set.
constexpr uint32_t kCr2Unlocked = USART_CR2_ABREN | USART_CR2_ABRMODE | (1u << 23);  // RTOEN
constexpr uint32_t kCr3Locked = USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT | USART_CR3_OVRDIS |
                                USART_CR3_HDSEL | (7u << 13);  // DDRE, DEM, DEP

// Receive-FIFO threshold levels by RXFTCFG / TXFTCFG (eighths of the FIFO).
constexpr uint32_t kThreshold[8] = {1, 2, 4, 6, 7, 8, 8, 8};

struct Incoming {
    uint8_t data;
    // Zero means that the peer sends at whatever rate the port itself has.
    uint32_t baud;
};

// Each port is driven by events: shift_event ends the character being sent, rx_event the one
// arriving, and dma_event runs the DMA requests. An id of 0 means that none is pending, so each
// callback clears its id first.
struct Port {
    uint32_t n = 0;  // 1..6
    const PortInfo* info = nullptr;
    USART_TypeDef regs;
    std::deque<uint16_t> tx_fifo;
    std::deque<uint16_t> rx_fifo;
    // Characters on their way from the peer, not yet in the FIFO. This queue has no limit; the
    // depth of 8 applies to rx_fifo.
    std::deque<Incoming> incoming;
    // Flags that follow from the FIFOs or the enables are worked out in isr() and not kept here.
    uint32_t flags = USART_ISR_TC; // sticky ISR flags: errors, TC, CTSIF, ABRE, ABRF
    bool shifting = false;
    uint16_t shift_data = 0;
    sim::EventId shift_event = 0;
    sim::EventId rx_event = 0;
    sim::EventId dma_event = 0;
    bool cts_clear = false;    // an idle line's CTS floats high
    // The level last reported to the peer, so that on_rts is called on changes.
    bool rts_ready = true;
    // While set, the next character received is used to measure the rate and isn't checked against
    // the port's own rate.
    bool abr_armed = false;
    UsartPeer peer;
    std::unique_ptr<ClockGate> gate;

    void init();
    void reset();
    uint32_t locked(Reg32& reg, uint32_t old, uint32_t written, uint32_t mask);
    uint32_t cr1() { return regs.CR1.raw(); }
    uint32_t cr3() { return regs.CR3.raw(); }
    bool clocked() { return gate->open(); }
    bool tx_on() { return clocked() && (cr1() & (USART_CR1_UE | USART_CR1_TE)) == (USART_CR1_UE | USART_CR1_TE); }
    bool rx_on() { return clocked() && (cr1() & (USART_CR1_UE | USART_CR1_RE)) == (USART_CR1_UE | USART_CR1_RE); }
    // The line reaches the far end only through a pin in the port's alternate function.
    bool tx_wired() { return info->wired && pin_routes(info->tx); }
    bool rx_wired() { return info->wired && pin_routes(info->rx); }
    UsartLine line();
    uint64_t frame_ns(uint32_t baud_override);
    uint32_t isr();
    void update();
    void start_shift();
    void shift_done();
    void push_tx(uint16_t data);
    uint16_t pop_rx();
    void schedule_rx();
    void receive_one();
    void auto_baud(const Incoming& in);
    void update_rts();
    void kick_dma();
    void serve_dma();
    void disable();
    void drain();
};

std::unique_ptr<Port[]>& ports_storage() {
    static std::unique_ptr<Port[]>* p = new std::unique_ptr<Port[]>;  // lives as long as the image
    return *p;
}

void register_serial_command();

Port* ports() {
    auto& storage = ports_storage();
    if (!storage) {
        mcu();
        // Stored before the init() loop, so a call back into ports() from there gets this array
        // and doesn't build a second one.
        storage.reset(new Port[kUsartCount]);
        for (uint32_t i = 0; i < kUsartCount; i++) {
            storage[i].n = i + 1;
            storage[i].info = &kPorts[i];
            storage[i].init();
        }
        register_serial_command();
    }
    return storage.get();
}

Port& port(uint32_t n) {
    // The check on 0 matters as much as the upper one, because n - 1 would wrap around.
    if (n < 1 || n > kUsartCount) {
        fprintf(stderr, "sim/mcu: no USART %u\n", unsigned(n));
        sim_cpu_halt(3);
    }
    return ports()[n - 1];
}

// M1 and M0 both set falls to the default of 8 bits. The result includes the parity bit when
// parity is on.
uint32_t word_bits(uint32_t cr1) {
    switch (cr1 & USART_CR1_M) {
    case USART_CR1_M0: return 9;
    case USART_CR1_M1: return 7;
    default: return 8;
    }
}

uint16_t word_mask(uint32_t cr1) {
    // With parity the top bit of the word is the parity bit, not data.
    uint32_t bits = word_bits(cr1) - ((cr1 & USART_CR1_PCE) ? 1u : 0u);
    // With 8-bit words and parity the mask is 0x7F; with 9-bit words and parity it is 0xFF.
    return uint16_t((1u << bits) - 1u);
}

}  // namespace

// Read from RCC on each call, so a clock change counts from the next frame scheduled; a frame
// already under way keeps its end time.
uint32_t usart_kernel_hz(uint32_t n) {
    Port& p = port(n);
    RCC_TypeDef& rcc = mcu().rcc.regs;
    uint32_t ccipr = p.info->ccipr2 ? rcc.CCIPR2.raw() : rcc.CCIPR1.raw();
    switch ((ccipr >> p.info->sel_pos) & RCC_USARTSEL_Msk) {
    case 0: return rcc_hclk_hz();  // PCLK: the APB prescalers stay at 1 on this board
    case RCC_USARTSEL_SYSCLK: return rcc_sysclk_hz();
    case 2: return 16000000;
    default: return 32768;
    }
}

namespace {

UsartLine Port::line() {
    UsartLine l;
    uint32_t c1 = cr1();
    uint32_t presc = regs.PRESC.raw() & USART_PRESC_PRESCALER;
    l.baud = k31_usart_baud(usart_kernel_hz(n), presc, c1 & USART_CR1_OVER8, regs.BRR.raw() & USART_BRR_Msk);
    l.data_bits = uint8_t(word_bits(c1));
    l.parity = (c1 & USART_CR1_PCE) ? ((c1 & USART_CR1_PS) ? 'O' : 'E') : 'N';
    // Stop bits are counted in halves in the register's order: codes 0, 1, 2 and 3 mean 1, 0.5, 2
    // and 1.5 stop bits.
    static constexpr uint8_t kStopHalves[4] = {2, 1, 4, 3};
    l.stop_halves = kStopHalves[(regs.CR2.raw() & USART_CR2_STOP) >> USART_CR2_STOP_Pos];
    l.enabled = c1 & USART_CR1_UE;
    l.rts_flow = cr3() & USART_CR3_RTSE;
    l.cts_flow = cr3() & USART_CR3_CTSE;
    return l;
}

// One frame at the exact rate of the divisor (not the rounded one), or at a peer's own rate.
uint64_t Port::frame_ns(uint32_t baud_override) {
    UsartLine l = line();
    double bit_ns;
    if (baud_override) {
        bit_ns = 1e9 / baud_override;
    } else {
        // Prescaler codes above 11 use the last entry of the table, which also keeps the index in
        // range.
        uint32_t clock = usart_kernel_hz(n) / k31_usart_presc_divisors[std::min(regs.PRESC.raw() & 0xFu, 11u)];
        uint32_t brr = regs.BRR.raw() & USART_BRR_Msk;
        if (cr1() & USART_CR1_OVER8) {
            // With OVER8 the low three bits of BRR hold the fraction shifted right by one. BRR
            // 0x23 becomes 0x20 | 6 = 38, and 38 / 2 gives 19 clocks per bit.
            uint32_t div = (brr & 0xFFF0u) | ((brr & 7u) << 1);
            if (div < 16 || clock == 0) return 0;
            bit_ns = 1e9 * div / (2.0 * clock);
        } else {
            if (brr < 16 || clock == 0) return 0;
            bit_ns = 1e9 * brr / clock;
        }
    }
    return uint64_t(std::llround(bit_ns * l.frame_halves() / 2.0));
}

uint32_t Port::isr() {
    uint32_t v = flags;
    if (!rx_fifo.empty()) v |= USART_ISR_RXNE_RXFNE;
    if (rx_fifo.size() >= USART_FIFO_DEPTH) v |= USART_ISR_RXFF;
    // With RXFTCFG 2 the flag is set from 4 waiting characters on.
    if (rx_fifo.size() >= kThreshold[(cr3() & USART_CR3_RXFTCFG) >> USART_CR3_RXFTCFG_Pos]) v |= USART_ISR_RXFT;
    if (tx_fifo.size() < USART_FIFO_DEPTH) v |= USART_ISR_TXE_TXFNF;
    if (tx_fifo.empty()) v |= USART_ISR_TXFE;
    // The transmit threshold counts free places, not characters: TXFTCFG 2 sets the flag while at
    // least 4 places are free.
    if (USART_FIFO_DEPTH - tx_fifo.size() >= kThreshold[(cr3() & USART_CR3_TXFTCFG) >> USART_CR3_TXFTCFG_Pos]) {
        v |= USART_ISR_TXFT;
    }
    if (tx_on()) v |= USART_ISR_TEACK;
    if (rx_on()) v |= USART_ISR_REACK;
    if (rx_event) v |= USART_ISR_BUSY;
    if (cts_clear) v |= USART_ISR_CTS;
    return v;
}

// Re-evaluates the interrupt line (level: pending again while a source stays set), the
// transmitter and the DMA requests after any change.
void Port::update() {
    uint32_t s = isr();
    uint32_t c1 = cr1();
    uint32_t c3 = cr3();
    bool line = ((c1 & USART_CR1_RXNEIE_RXFNEIE) && (s & USART_ISR_RXNE_RXFNE)) ||
                ((c1 & USART_CR1_TCIE) && (s & USART_ISR_TC)) ||
                ((c1 & USART_CR1_TXEIE_TXFNFIE) && (s & USART_ISR_TXE_TXFNF)) ||
                ((c1 & USART_CR1_TXFEIE) && (s & USART_ISR_TXFE)) ||
                ((c1 & USART_CR1_RXFFIE) && (s & USART_ISR_RXFF)) ||
                ((c1 & USART_CR1_PEIE) && (s & USART_ISR_PE)) ||
                ((c3 & USART_CR3_EIE) && (s & (USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE))) ||
                ((c3 & USART_CR3_CTSIE) && (s & USART_ISR_CTSIF)) ||
                ((c3 & USART_CR3_RXFTIE) && (s & USART_ISR_RXFT)) ||
                ((c3 & USART_CR3_TXFTIE) && (s & USART_ISR_TXFT));
    // Nothing is latched here: the condition is tested on each call, so a handler that leaves its
    // source set is raised again at the next update().
    if (line && (c1 & USART_CR1_UE)) gate->raise_irq(info->irq);
    start_shift();
    if ((c3 & USART_CR3_DMAT) || (c3 & USART_CR3_DMAR)) kick_dma();
}

void Port::start_shift() {
    if (shifting || tx_fifo.empty() || !tx_on()) return;
    // CTS is tested only before a character starts. One already in the shift register is finished
    // after CTS goes away.
    if ((cr3() & USART_CR3_CTSE) && !cts_clear) return;
    uint64_t ns = frame_ns(0);
    if (ns == 0) return;  // no usable divisor: the transmitter does not clock
    // The character leaves the FIFO as its frame begins, so one place is free a whole frame time
    // before the peer gets it.
    shifting = true;
    shift_data = tx_fifo.front();
    tx_fifo.pop_front();
    shift_event = sim::schedule_in(ns, [this] { shift_done(); });
}

void Port::shift_done() {
    shift_event = 0;
    shifting = false;
    UsartLine l = line();
    if (peer.on_transmit && tx_wired()) peer.on_transmit(shift_data, l);
    // TC waits for the last frame to end with nothing queued. Otherwise the update() below starts
    // the next character at once, and the frames run back to back.
    if (tx_fifo.empty()) flags |= USART_ISR_TC;
    update();
}

void Port::push_tx(uint16_t data) {
    if (tx_fifo.size() >= USART_FIFO_DEPTH) return;  // written while full: lost, as on the chip
    // The mask keeps the full word, parity position included: 0x1FF for 9 bits. A character queued
    // while the transmitter is off waits in the FIFO until it is enabled.
    tx_fifo.push_back(uint16_t(data & ((1u << word_bits(cr1())) - 1u)));
    flags &= ~USART_ISR_TC;
    update();
}

uint16_t Port::pop_rx() {
    if (rx_fifo.empty()) return 0;
    uint16_t v = rx_fifo.front();
    rx_fifo.pop_front();
    // RTS must be updated before schedule_rx(), which refuses to start a character while rts_ready
    // is false. Reading one character from a full FIFO thus lets the peer go on.
    update_rts();
    schedule_rx();
    update();
    return v;
}

void Port::update_rts() {
    bool ready = rx_fifo.size() < USART_FIFO_DEPTH;
    // Without RTS flow control the peer is told it may send, so switching RTSE off with a full
    // FIFO releases it.
    if (!(cr3() & USART_CR3_RTSE)) ready = true;
    if (ready == rts_ready) return;
    rts_ready = ready;
    if (peer.on_rts) peer.on_rts(ready);
}

void Port::schedule_rx() {
    // One character is on the line at a time; the next is scheduled when receive_one() has dealt
    // with this one.
    if (rx_event || incoming.empty()) return;
    if ((cr3() & USART_CR3_RTSE) && !rts_ready) return;  // the peer holds its next character
    uint64_t ns = frame_ns(incoming.front().baud);
    if (ns == 0) ns = 1000;  // an unclocked port: the character still goes by
    rx_event = sim::schedule_in(ns, [this] {
        rx_event = 0;
        receive_one();
    });
}

void Port::auto_baud(const Incoming& in) {
    // The first character must fit the mode's pattern: start bit (bit 0 set), falling edge
    // (10 in bits 0-1), 0x7F or 0x55.
    uint32_t mode = (regs.CR2.raw() & USART_CR2_ABRMODE) >> USART_CR2_ABRMODE_Pos;
    // 0x55 is 01010101 in binary, so it fits modes 0, 1 and 3 but not 2, and 0x41 fits modes 0 and
    // 1.
    bool fits = mode == 0 ? (in.data & 1u) : mode == 1 ? (in.data & 3u) == 1u : mode == 2 ? in.data == 0x7F : in.data == 0x55;
    abr_armed = false;
    // ABRF is set on failure too, so software waiting for it doesn't hang; ABRE then tells the two
    // outcomes apart.
    flags |= USART_ISR_ABRF;
    if (!fits) {
        flags |= USART_ISR_ABRE;
        return;
    }
    // With a rate of 0 the peer already matches the port and BRR is left as it is.
    if (in.baud) {
        uint32_t presc = regs.PRESC.raw() & USART_PRESC_PRESCALER;
        // Written through raw() because UE is set during detection, and the BRR hook would refuse
        // the change.
        regs.BRR.raw() = k31_usart_brr(usart_kernel_hz(n), presc, cr1() & USART_CR1_OVER8, in.baud);
    }
}

void Port::receive_one() {
    // usart_receive_abort() can empty the queue while this event is pending.
    if (incoming.empty()) return;
    Incoming in = incoming.front();
    incoming.pop_front();
    // A character that arrives with the receiver off or the pin not routed is taken from the queue
    // and lost, as it would be on a real line.
    if (rx_on() && rx_wired()) {
        uint16_t data = in.data;
        if (abr_armed) {
            auto_baud(in);
        } else if (in.baud) {
            uint32_t own = line().baud;
            // The comparison uses the rate in force as the character ends. A port at 115200 that
            // hears a peer at 9600 stores a 0 and sets FE.
            if (own == 0 || std::fabs(double(in.baud) - own) > kRateTolerance * own) {
                flags |= USART_ISR_FE;
                data = 0;
            }
        }
        // On overrun the new character is dropped and the eight stored ones stay. OVRDIS here
        // suppresses the flag, not the loss.
        if (rx_fifo.size() >= USART_FIFO_DEPTH) {
            if (!(cr3() & USART_CR3_OVRDIS)) flags |= USART_ISR_ORE;
        } else {
            rx_fifo.push_back(uint16_t(data & word_mask(cr1())));
        }
        update_rts();
    }
    schedule_rx();
    update();
}

// Several changes in a row share one pending pass, and the transfers run in their own event
// instead of inside the register access that caused them.
void Port::kick_dma() {
    if (dma_event) return;
    dma_event = sim::schedule_in(0, [this] {
        dma_event = 0;
        serve_dma();
    });
}

void Port::serve_dma() {
    while ((cr3() & USART_CR3_DMAT) && tx_on() && tx_fifo.size() < USART_FIFO_DEPTH) {
        size_t before = tx_fifo.size();
        // An idle transmitter takes the byte out of the FIFO at once, so the size is unchanged and
        // the loop ends. That doesn't stall the transfer: the update() in push_tx() has already
        // queued another pass through kick_dma(). If no byte came at all, no pass is queued and
        // the requests stop.
        if (!gate->dma_request(info->tx_request) || tx_fifo.size() == before) break;
    }
    while ((cr3() & USART_CR3_DMAR) && !rx_fifo.empty()) {
        size_t before = rx_fifo.size();
        if (!gate->dma_request(info->rx_request) || rx_fifo.size() == before) break;
    }
}

// UE cleared: operations in progress are dropped and the status flags reset; the
// configuration stays.
void Port::disable() {
    if (shift_event) sim::cancel(shift_event);
    shift_event = 0;
    shifting = false;
    tx_fifo.clear();
    rx_fifo.clear();
    flags = USART_ISR_TC;  // an idle transmitter has completed
    abr_armed = false;
}

// Hands over what is left immediately, without frame times or a look at CTS. It leaves the flags
// and interrupts alone.
void Port::drain() {
    // An idle transmitter drives nothing, so its pins are not checked.
    if (!shifting && (tx_fifo.empty() || !tx_on())) return;
    UsartLine l = line();
    bool wired = tx_wired();
    if (shifting) {
        // The pending event must go, or shift_done() would deliver the same character a second
        // time.
        sim::cancel(shift_event);
        shift_event = 0;
        shifting = false;
        if (peer.on_transmit && wired) peer.on_transmit(shift_data, l);
    }
    while (!tx_fifo.empty() && tx_on()) {
        uint16_t v = tx_fifo.front();
        tx_fifo.pop_front();
        if (peer.on_transmit && wired) peer.on_transmit(v, l);
    }
}

// The gate has put the registers back to their reset values; the port's own state goes too.
void Port::reset() {
    disable();
    if (rx_event) sim::cancel(rx_event);
    rx_event = 0;
    incoming.clear();
    rts_ready = true;
    if (peer.on_rts) peer.on_rts(true);
}

// Bits in `mask` keep their value while the port is enabled.
uint32_t Port::locked(Reg32& reg, uint32_t old, uint32_t written, uint32_t mask) {
    // Rewriting the same configuration is accepted without a diagnostic; only a change to a masked
    // bit is refused.
    if (!(cr1() & USART_CR1_UE) || !((old ^ written) & mask)) return written;
    diagnose_once(std::string(info->gate_name) + ": " + (&reg == &regs.CR1 ? "CR1" : &reg == &regs.CR2 ? "CR2"
                  : &reg == &regs.CR3 ? "CR3" : &reg == &regs.BRR ? "BRR" : &reg == &regs.PRESC ? "PRESC" : "GTPR") +
                  " configuration written while UE is set (ignored)");
    // The rest of the write still counts: a CR1 write that changes both M and RXNEIE while UE is
    // set keeps the old M and takes the new RXNEIE.
    return (written & ~mask) | (old & mask);
}

void Port::init() {
    gate = std::make_unique<ClockGate>(info->gate_name, info->apb2 ? &RCC_TypeDef::APB2ENR : &RCC_TypeDef::APB1ENR1,
                                       info->apb2 ? &RCC_TypeDef::APB2RSTR : &RCC_TypeDef::APB1RSTR1,
                                       info->reset_bit, [this] { reset(); });
    regs.ISR.raw() = USART_ISR_TXE_TXFNF | USART_ISR_TC;
    gate->cover(regs);
    regs.CR1.on_write([this](uint32_t old, uint32_t v) {
        // The lock applies only if UE is set before and after. A single write may therefore clear
        // UE and change the word format, or set UE together with it.
        if ((old & USART_CR1_UE) && (v & USART_CR1_UE)) v = locked(regs.CR1, old, v, kCr1Locked);
        // Stored here already because the calls below read CR1 from the register. It has to come
        // after locked(), which tests the old UE.
        regs.CR1.raw() = v;
        if ((old & USART_CR1_UE) && !(v & USART_CR1_UE)) disable();
        update_rts();
        schedule_rx();
        update();
        return v;
    });
    regs.CR2.on_write([this](uint32_t old, uint32_t v) {
        v = locked(regs.CR2, old, v, ~kCr2Unlocked);
        // Detection is armed by ABREN going from 0 to 1; writing it again as 1 doesn't restart it,
        // and ABRRQ serves for that.
        if ((v & USART_CR2_ABREN) && !(old & USART_CR2_ABREN)) {
            abr_armed = true;
            flags &= ~(USART_ISR_ABRF | USART_ISR_ABRE);
        }
        if (!(v & USART_CR2_ABREN)) abr_armed = false;
        return v;
    });
    regs.CR3.on_write([this](uint32_t old, uint32_t v) {
        v = locked(regs.CR3, old, v, kCr3Locked);
        regs.CR3.raw() = v;
        update_rts();
        schedule_rx();
        update();
        return v;
    });
    regs.RQR.on_write([this](uint32_t, uint32_t v) {
        // Flushes the queued characters; the one in the shift register still goes out.
        if (v & USART_RQR_TXFRQ) tx_fifo.clear();
        if (v & USART_RQR_RXFRQ) {
            rx_fifo.clear();
            update_rts();
            schedule_rx();
        }
        if ((v & USART_RQR_ABRRQ) && (regs.CR2.raw() & USART_CR2_ABREN)) {
            abr_armed = true;
            flags &= ~(USART_ISR_ABRF | USART_ISR_ABRE);
        }
        update();
        return 0u;
    });
    regs.ISR.on_read([this](uint32_t&) {
        uint32_t v = isr();
        // A poll for room in a full FIFO, or for the end of a detection, waits for the model's
        // next event.
        settle_if((shifting && !(v & USART_ISR_TXE_TXFNF)) || (abr_armed && rx_event));
        // Computed again because events may have run in settle_if() and changed the FIFOs or flags
        // since `v` was read.
        return isr();
    });
    regs.ISR.on_write([](uint32_t old, uint32_t) { return old; });
    regs.ICR.on_write([this](uint32_t, uint32_t v) {
        flags &= ~(v & kClearable);
        // If another enabled source is still set after the clear, this raises the interrupt again.
        update();
        return 0u;
    });
    regs.TDR.on_write([this](uint32_t, uint32_t v) {
        push_tx(uint16_t(v));
        return v & 0x1FFu;
    });
    // Reading takes the character out of the FIFO, so a second read gives the next one, or 0 when
    // the FIFO is empty.
    regs.RDR.on_read([this](uint32_t&) { return uint32_t(pop_rx()); });
    for (Reg32* r : {&regs.BRR, &regs.PRESC, &regs.GTPR}) {
        // The mask covers the whole register, so nothing in these three changes while UE is set.
        r->on_write([this, r](uint32_t old, uint32_t v) { return locked(*r, old, v, ~0u); });
    }
    gpdma_add_port(regs.TDR);
    gpdma_add_port(regs.RDR);
}

// Returns the port number counted from 1, as port() expects, or -1 for an unknown name.
int port_by_name(const std::string& name) {
    for (uint32_t i = 0; i < kUsartCount; i++) {
        if (name == kPorts[i].name) return int(i + 1);
    }
    return -1;
}

void serial_command(const sim::host::ControlCall& call) {
    const auto& a = call.args();
    if (a.size() < 2) return sim::host::control_usage_error(call, "serial");
    int n = port_by_name(a[0]);
    if (n < 0) return call.error("unknown port " + a[0]);
    if (a[1] == "line" && a.size() == 2) {
        UsartLine l = usart_line(uint32_t(n));
        char text[96];
        snprintf(text, sizeof text, "ok baud=%u format=%u%c%s enabled=%d", unsigned(l.baud),
                 unsigned(l.data_bits - (l.parity == 'N' ? 0 : 1)), l.parity,
                 l.stop_halves == 1 ? "0.5" : l.stop_halves == 2 ? "1" : l.stop_halves == 3 ? "1.5" : "2",
                 l.enabled ? 1 : 0);
        return call.reply(text);
    }
    if (a[1] == "cts" && a.size() == 3 && (a[2] == "0" || a[2] == "1")) {
        return usart_set_cts(uint32_t(n), a[2] == "1");
    }
    if (a[1] == "error" && a.size() == 3) {
        static const std::pair<const char*, UsartError> kErrors[] = {
            {"frame", UsartError::Frame},     {"noise", UsartError::Noise},
            {"parity", UsartError::Parity},   {"overrun", UsartError::Overrun},
            {"autobaud", UsartError::AutoBaud},
        };
        for (const auto& [name, error] : kErrors) {
            if (a[2] == name) return usart_inject_error(uint32_t(n), error);
        }
        return call.error("unknown error " + a[2]);
    }
    sim::host::control_usage_error(call, "serial");
}

// Called from ports() as it builds the array, so the command exists from the first access to any
// port.
void register_serial_command() {
    sim::host::control_register("serial", "PORT line | PORT cts 0|1 | PORT error frame|noise|parity|overrun|autobaud",
                                serial_command);
}

}  // namespace

void usart_attach(uint32_t n, UsartPeer peer) { port(n).peer = std::move(peer); }

// Bytes queue behind those still waiting, and each keeps the rate it was sent at. They reach the
// FIFO one frame time apart, not during this call.
void usart_receive(uint32_t n, std::span<const uint8_t> bytes, uint32_t peer_baud) {
    Port& p = port(n);
    for (uint8_t b : bytes) p.incoming.push_back({b, peer_baud});
    p.schedule_rx();
}

void usart_receive_abort(uint32_t n) { port(n).incoming.clear(); }

void usart_set_cts(uint32_t n, bool clear) {
    Port& p = port(n);
    // A repeated level is no edge and must not set CTSIF.
    if (p.cts_clear == clear) return;
    p.cts_clear = clear;
    if (p.cr3() & USART_CR3_CTSE) p.flags |= USART_ISR_CTSIF;
    // Lets a character that was held back by CTS start now.
    p.update();
}

UsartLine usart_line(uint32_t n) { return port(n).line(); }

// Sets the status flag and updates the interrupt without putting a character in the FIFO.
void usart_inject_error(uint32_t n, UsartError error) {
    Port& p = port(n);
    switch (error) {
    case UsartError::Frame: p.flags |= USART_ISR_FE; break;
    case UsartError::Noise: p.flags |= USART_ISR_NE; break;
    case UsartError::Parity: p.flags |= USART_ISR_PE; break;
    case UsartError::Overrun: p.flags |= USART_ISR_ORE; break;
    case UsartError::AutoBaud:
        // Without a detection under way there is nothing to fail, so the request is ignored.
        // Otherwise it ends with ABRF and ABRE both set, as auto_baud() does for a character that
        // doesn't fit.
        if (!p.abr_armed) return;
        p.abr_armed = false;
        p.flags |= USART_ISR_ABRF | USART_ISR_ABRE;
        break;
    }
    p.update();
}

void usart_drain(uint32_t n) { port(n).drain(); }

}  // namespace sim::mcu

// The index counts from 1. The pointer leads to the live registers, so firmware accesses run the
// hooks set in init().
USART_TypeDef* k31_usart(uint32_t index) { return &sim::mcu::port(index).regs; }
