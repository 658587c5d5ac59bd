// UCPD1 at message level. Inert while its bus clock is off or its reset held; the CC lines
// count only while PA15 and PB15 are analog. Sending: TXSEND takes TX_PAYSZR bytes through
// TXDR (DMA or core), then the partner gets the message and TXMSGSENT follows the bits' time.
// Receiving: the ordered set, the bytes through RXDR (overrun when one is not taken in
// time), RXMSGEND; a hard reset sets RXHRSTDET when enabled. Type-C events follow CC changes
// while their detector is on.
#include "k31_ucpd.h"
#include "models.hpp"
#include "pins_model.hpp"
#include "sim/mcu/ucpd.hpp"
#include "sim/mcu/strict.hpp"

#include <string>

namespace sim::mcu {
namespace {

// At this rate a 2-byte message lasts (100 + 10 * 2) * 3333 = 399960 ns, about 0.4 ms. The 10 bits
// per byte used with it come from the 4b5b line coding.
constexpr uint64_t kBitNs = 3333;        // 300 kbit/s
constexpr uint64_t kOverheadBits = 100;  // preamble, ordered set, CRC, EOP
constexpr uint32_t kMaxMessage = 32;

// The registers and the send state machine live together, because the register hooks set in the
// constructor drive it. The hooks capture `this`, so the object must stay where it was built.
struct UcpdModel {
    UCPD_TypeDef regs;
    UcpdPartner partner;
    // Index 0 is CC1, index 1 is CC2. A nonzero value means the partner's pull-up is on that line.
    uint8_t cc[2] = {0, 0};
    std::vector<uint8_t> tx;
    uint32_t tx_size = 0;
    // True from an accepted TXSEND until the last payload byte is in, not while the finished
    // message is on the wire.
    bool tx_active = false;
    bool reset_watched = false;

    UcpdModel();
    void reset();
    bool clocked();
    bool sink_mode();
    uint8_t cc_state(int line);
    void update_cc(uint32_t first_lines = 0);
    void irq_if(uint32_t flags);
    void start_send();
    void take_tx(uint8_t byte);
    void finish_send();
    void start_hard_reset();
    bool partner_hears();
    void receive(const std::vector<uint8_t>& message);
};

// Built on first use and not destroyed, so the register pointer handed to the firmware and the
// `this` held by scheduled events stay valid.
UcpdModel& model() {
    static UcpdModel* m = new UcpdModel;
    return *m;
}

// MODER has two bits per pin, 3 meaning analog; for pin 15 the field is bits 30 and 31.
bool pin_analog(Pin pin) {
    uint32_t moder = pins().ports[pin.port].regs.MODER.raw();
    return ((moder >> (2 * pin.number)) & 3u) == 3u;
}

UcpdModel::UcpdModel() {
    reset();
    gpdma_add_port(regs.TXDR);
    gpdma_add_port(regs.RXDR);
    // A write hook's return value is what the register keeps, so returning `old` drops a write
    // made while the block is unclocked.
    auto gated_write = [this](Reg32& reg) {
        reg.on_write([this](uint32_t old, uint32_t written) { return clocked() ? written : old; });
    };
    for (Reg32* r : {&regs.CFGR2, &regs.CFGR3, &regs.IMR, &regs.TX_ORDSETR, &regs.TX_PAYSZR}) gated_write(*r);
    regs.CFGR1.on_write([this](uint32_t old, uint32_t written) {
        if (!clocked()) return old;
        // The timing fields take writes only while the interface is off.
        if (old & UCPD_CFGR1_UCPDEN) {
            // UCPDEN is left out of the mask, as are the DMA enables, so these still change at run
            // time. The test is on the old value: one write may set the timing fields together
            // with UCPDEN, but a write that clears UCPDEN keeps the old timing.
            uint32_t fixed = UCPD_CFGR1_HBITCLKDIV | UCPD_CFGR1_IFRGAP | UCPD_CFGR1_TRANSWIN |
                             UCPD_CFGR1_PSC_UCPDCLK | UCPD_CFGR1_RXORDSETEN;
            written = (written & ~fixed) | (old & fixed);
        }
        if (!(written & UCPD_CFGR1_UCPDEN)) {
            regs.SR.raw() = 0;
            regs.CR.raw() = 0;
            tx_active = false;
        }
        // The new CFGR1 value is stored after this hook returns, and update_cc() reads CFGR1
        // through sink_mode(). A zero-delay event lets it see the new value.
        sim::schedule_in(0, [this] { update_cc(); });
        return written;
    });
    regs.CR.on_write([this](uint32_t old, uint32_t written) {
        if (!clocked() || !(regs.CFGR1.raw() & UCPD_CFGR1_UCPDEN)) return old;
        bool send = written & UCPD_CR_TXSEND;
        bool hard_reset = written & UCPD_CR_TXHRST;
        // A comparator switched on reports its first reading as an event.
        uint32_t first = (written & ~old) & UCPD_CR_CCENABLE;
        // The two request bits are stripped before the value is stored, so they read back as 0 and
        // each write that sets one is a new request.
        written &= ~(UCPD_CR_TXSEND | UCPD_CR_TXHRST);
        // Deferred because start_send(), partner_hears() and update_cc() must find the new CR
        // value in the register. With both requests in one write the hard reset wins.
        sim::schedule_in(0, [this, send, hard_reset, first] {
            if (hard_reset) start_hard_reset();
            else if (send) start_send();
            update_cc(first >> UCPD_CR_CCENABLE_Pos);
        });
        return written;
    });
    regs.SR.on_write([](uint32_t old, uint32_t) { return old; });
    regs.SR.on_read([this](uint32_t& v) { return clocked() ? v : 0u; });
    // Writing 1 clears the matching SR flag; ICR itself stays 0.
    regs.ICR.on_write([this](uint32_t, uint32_t written) {
        if (clocked()) regs.SR.raw() &= ~(written & UCPD_ICR_MASK);
        return 0u;
    });
    // Bytes count only between start_send() and the last byte of the payload; a write outside that
    // window changes nothing.
    regs.TXDR.on_write([this](uint32_t old, uint32_t written) {
        if (!clocked() || !tx_active) return old;
        take_tx(uint8_t(written));
        return written & 0xFFu;
    });
    // This read clears RXNE, which is what receive() tests to decide whether the previous byte was
    // taken.
    regs.RXDR.on_read([this](uint32_t& v) {
        if (!clocked()) return 0u;
        regs.SR.raw() &= ~UCPD_SR_RXNE;
        return v & 0xFFu;
    });
}

// Writes through raw() so that the hooks, which refuse writes while the reset is held, don't
// interfere. The partner and the CC levels stay, since they describe what is outside the chip.
void UcpdModel::reset() {
    for (Reg32* r : {&regs.CFGR1, &regs.CFGR2, &regs.CFGR3, &regs.CR, &regs.IMR, &regs.SR, &regs.TX_ORDSETR,
                     &regs.TX_PAYSZR, &regs.TXDR, &regs.RX_ORDSETR, &regs.RX_PAYSZR, &regs.RXDR}) {
        r->raw() = 0;
    }
    tx.clear();
    tx_active = false;
}

bool UcpdModel::clocked() {
    RccModel& rcc = mcu().rcc;
    // The reset watch is registered once, on the first call, since this function runs before
    // nearly every register effect.
    if (!reset_watched) {
        reset_watched = true;
        rcc_watch_reset(rcc.regs.APB1RSTR2, RCC_APB1ENR2_UCPD1EN, [this] { reset(); });
    }
    return (rcc.regs.APB1ENR2.raw() & RCC_APB1ENR2_UCPD1EN) && !(rcc.regs.APB1RSTR2.raw() & RCC_APB1ENR2_UCPD1EN);
}

bool UcpdModel::sink_mode() {
    return clocked() && (regs.CFGR1.raw() & UCPD_CFGR1_UCPDEN) && (regs.CR.raw() & UCPD_CR_ANAMODE);
}

// A line's comparator state: the partner's pull-up seen through Rd on an analog pin.
uint8_t UcpdModel::cc_state(int line) {
    static const Pin kPins[2] = {pin_of('A', 15), pin_of('B', 15)};
    // After the shift bit 0 stands for CC1 and bit 1 for CC2, matching `1u << line`.
    uint32_t enable = (regs.CR.raw() & UCPD_CR_CCENABLE) >> UCPD_CR_CCENABLE_Pos;
    if (!sink_mode() || !(enable & (1u << line)) || !pin_analog(kPins[line])) return 0;
    return cc[line];
}

// A line's detector, while disabled, keeps its last reading; enabled again it reads anew.
void UcpdModel::update_cc(uint32_t first_lines) {
    if (!clocked()) return;
    static constexpr uint32_t kState[2] = {UCPD_SR_TYPEC_VSTATE_CC1, UCPD_SR_TYPEC_VSTATE_CC2};
    static constexpr uint32_t kPos[2] = {UCPD_SR_TYPEC_VSTATE_CC1_Pos, UCPD_SR_TYPEC_VSTATE_CC2_Pos};
    static constexpr uint32_t kDisabled[2] = {UCPD_CR_CC1TCDIS, UCPD_CR_CC2TCDIS};
    static constexpr uint32_t kEvent[2] = {UCPD_SR_TYPECEVT1, UCPD_SR_TYPECEVT2};
    uint32_t sr = regs.SR.raw();
    uint32_t events = 0;
    for (int line = 0; line < 2; line++) {
        if (regs.CR.raw() & kDisabled[line]) continue;
        uint32_t reading = uint32_t(cc_state(line)) << kPos[line];
        // An event needs a changed reading or a comparator just switched on. If CC1 goes from 0 to
        // 3, its state field becomes 3 and TYPECEVT1 is set; a second call with the same level
        // adds nothing.
        if ((sr & kState[line]) != reading || (first_lines & (1u << line))) events |= kEvent[line];
        sr = (sr & ~kState[line]) | reading;
    }
    regs.SR.raw() = sr | events;
    irq_if(events);
}

// Relies on IMR having its enable bits at the SR flag positions. Callers set the flag in SR first,
// so the handler finds it there.
void UcpdModel::irq_if(uint32_t flags) {
    if (flags & regs.IMR.raw()) sim::raise_irq(UCPD1_IRQn);
}

void UcpdModel::start_send() {
    tx.clear();
    tx_size = regs.TX_PAYSZR.raw() & 0x3FFu;
    // A size of 0 or above 32 is refused before any byte is requested, and the firmware sees
    // TXMSGDISC instead of TXMSGSENT.
    if (tx_size == 0 || tx_size > kMaxMessage) {
        regs.SR.raw() |= UCPD_SR_TXMSGDISC;
        return irq_if(UCPD_SR_TXMSGDISC);
    }
    tx_active = true;
    regs.SR.raw() |= UCPD_SR_TXIS;
    if (regs.CFGR1.raw() & UCPD_CFGR1_TXDMAEN) {
        while (tx_active && tx.size() < tx_size) {
            size_t before = tx.size();
            // A served request reaches take_tx() through the TXDR hook and makes `tx` longer.
            // Stopping when it didn't grow keeps a channel that writes elsewhere from looping
            // forever.
            if (!gpdma_request(UCPD1_TX_DMA_REQUEST) || tx.size() == before) break;
        }
    } else {
        // This interrupt comes once per message, while TXIS stays set until the last byte, so the
        // handler can write bytes for as long as TXIS is set.
        irq_if(UCPD_SR_TXIS);
    }
}

void UcpdModel::take_tx(uint8_t byte) {
    tx.push_back(byte);
    if (tx.size() < tx_size) return;
    // Cleared before the wire time starts, so writes to TXDR can't alter `tx` while finish_send()
    // is pending.
    tx_active = false;
    regs.SR.raw() &= ~UCPD_SR_TXIS;
    sim::schedule_in((kOverheadBits + 10 * tx.size()) * kBitNs, [this] { finish_send(); });
}

// The PHY sends on the line PHYCCSEL selects: the partner hears it only on its own line.
bool UcpdModel::partner_hears() {
    int line = cc[0] ? 0 : (cc[1] ? 1 : -1);
    int selected = (regs.CR.raw() & UCPD_CR_PHYCCSEL) ? 1 : 0;
    if (line >= 0 && line == selected && cc_state(line) != 0) return true;
    if (line >= 0) {
        diagnose_once("UCPD1: sent on CC" + std::to_string(selected + 1) + " (PHYCCSEL), the partner is on CC" +
                      std::to_string(line + 1) + ": nothing reaches it");
    }
    return false;
}

void UcpdModel::finish_send() {
    if (!clocked()) return;
    // TXMSGSENT says that the bits have gone out, not that anyone heard them; it is set with no
    // partner attached too.
    regs.SR.raw() |= UCPD_SR_TXMSGSENT;
    irq_if(UCPD_SR_TXMSGSENT);
    // Only SOP reaches the partner; other ordered sets go to cable plugs nobody models.
    if (regs.TX_ORDSETR.raw() == UCPD_TX_ORDSET_SOP && partner.on_message && partner_hears()) {
        partner.on_message(tx);
    }
}

// Carries no payload, so it takes the overhead alone: 100 * 3333 = 333300 ns.
void UcpdModel::start_hard_reset() {
    sim::schedule_in(kOverheadBits * kBitNs, [this] {
        if (!clocked()) return;
        regs.SR.raw() |= UCPD_SR_HRSTSENT;
        irq_if(UCPD_SR_HRSTSENT);
        if (partner.on_hard_reset && partner_hears()) partner.on_hard_reset();
    });
}

// Reception needs PHYRXEN and PHYCCSEL on the partner's line, besides a line that cc_state() reads
// as nonzero.
bool receiving(UcpdModel& m, int line) {
    uint32_t cr = m.regs.CR.raw();
    int selected = (cr & UCPD_CR_PHYCCSEL) ? 1 : 0;
    return m.sink_mode() && (cr & UCPD_CR_PHYRXEN) && selected == line && m.cc_state(line) != 0;
}

int attached_line(UcpdModel& m) { return m.cc[0] ? 0 : (m.cc[1] ? 1 : -1); }

void UcpdModel::receive(const std::vector<uint8_t>& message) {
    int line = attached_line(*this);
    // If any condition fails the message is lost without a flag, as if it had not been sent.
    if (line < 0 || !receiving(*this, line) || !(regs.CFGR1.raw() & UCPD_CFGR1_RXORDSETEN_SOP)) return;
    regs.RX_ORDSETR.raw() = UCPD_ORDSET_SOP;
    regs.SR.raw() |= UCPD_SR_RXORDDET;
    irq_if(UCPD_SR_RXORDDET);
    for (uint8_t byte : message) {
        // All bytes come within one event and raise no interrupt of their own, so DMA has to take
        // each one as it comes. Without RXDMAEN the second byte of a 2-byte message finds RXNE
        // still set, sets RXOVR and replaces the first.
        if (regs.SR.raw() & UCPD_SR_RXNE) regs.SR.raw() |= UCPD_SR_RXOVR;
        regs.RXDR.raw() = byte;
        regs.SR.raw() |= UCPD_SR_RXNE;
        if (regs.CFGR1.raw() & UCPD_CFGR1_RXDMAEN) gpdma_request(UCPD1_RX_DMA_REQUEST);
    }
    // Set before RXMSGEND is signalled, so the handler can read the length. It counts the bytes
    // sent, including overrun ones.
    regs.RX_PAYSZR.raw() = uint32_t(message.size());
    regs.SR.raw() |= UCPD_SR_RXMSGEND;
    irq_if(UCPD_SR_RXMSGEND | (regs.SR.raw() & UCPD_SR_RXOVR));
}

}  // namespace

void ucpd_set_partner(UcpdPartner partner) { model().partner = std::move(partner); }

void ucpd_set_cc(uint8_t cc1, uint8_t cc2) {
    model().cc[0] = cc1 & 3u;
    model().cc[1] = cc2 & 3u;
    model().update_cc();
}

// The message is captured by value, as the caller's vector may be gone on arrival. Whether the
// chip listens is decided then, not now.
void ucpd_receive_message(const std::vector<uint8_t>& message) {
    // The bits take their time on the wire.
    sim::schedule_in((kOverheadBits + 10 * message.size()) * kBitNs, [message] { model().receive(message); });
}

void ucpd_receive_hard_reset() {
    sim::schedule_in(kOverheadBits * kBitNs, [] {
        UcpdModel& m = model();
        int line = attached_line(m);
        if (line < 0 || !receiving(m, line) || !(m.regs.CFGR1.raw() & UCPD_CFGR1_RXORDSETEN_HRST)) return;
        m.regs.SR.raw() |= UCPD_SR_RXHRSTDET;
        m.irq_if(UCPD_SR_RXHRSTDET);
    });
}

bool ucpd_presents_rd() {
    UcpdModel& m = model();
    // While DBDIS is clear the pull-downs are present without UCPD1 being clocked or enabled. Once
    // it is set, they need sink mode and at least one comparator enabled.
    bool dead_battery = !(mcu().pwr.regs.UCPDR.raw() & PWR_UCPDR_UCPD_DBDIS);
    return dead_battery || (m.sink_mode() && (m.regs.CR.raw() & UCPD_CR_CCENABLE));
}

}  // namespace sim::mcu

UCPD_TypeDef* k31_ucpd1(void) { return &sim::mcu::model().regs; }
