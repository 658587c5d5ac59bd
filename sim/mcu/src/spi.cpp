// SPI1 as a transmitting master. Frames written to TXDR while SPE is set go into the transmit
// FIFO; once the master has started (CSTART) they are shifted out one at a time at the rate
// CFG1's divider gives, in the configured frame size, bit order and clock mode, and each goes
// to the board's listeners as it completes (they sample their chip-select and data/command pins
// then). TXP says the FIFO has room, TXC that it is empty and the last frame has left. The
// configuration registers take writes only while SPE is clear, and a master with software
// slave management and its internal select low takes a mode fault.
#include "k31_spi.h"
#include "models.hpp"
#include "sim/mcu/buses.hpp"
#include "sim/mcu/strict.hpp"

#include <array>

namespace sim::mcu {
namespace {

constexpr uint32_t kEnableMask = RCC_APB2ENR_SPI1EN;  // same bit in APB2RSTR
constexpr uint32_t kSrReset = SPI_SR_TXP | SPI_SR_TXC;
constexpr size_t kFifoBytes = 16;

struct SpiModel {
    SPI_TypeDef regs;
    std::vector<SpiListener> listeners;
    // The transmit FIFO as a ring; the frame in the shift register apart, so that the event
    // that ends it holds no more than the model (no allocation per frame).
    std::array<SpiFrame, kFifoBytes> fifo{};
    size_t fifo_head = 0, fifo_count = 0;
    SpiFrame shifting{};
    bool stalled = false;
    // The frame shape CFG1/CFG2 give, taken when SPE is set (they are locked while it is), and
    // the frame time at the bus clock it was worked out for.
    SpiFrame shape{};
    size_t fifo_frames = kFifoBytes;
    uint64_t frame_hz = 0, frame_time_ns = 0;
    // Ends the frame in the shift register: one a frame time, 200,000 a second on the back
    // display, kept out of the event queue.
    sim::Timer frame_end{[](void* m) { static_cast<SpiModel*>(m)->shifted(); }, this};
    ClockGate gate{"SPI1", &RCC_TypeDef::APB2ENR, &RCC_TypeDef::APB2RSTR, kEnableMask,
                   [this] { stop(); }};

    SpiModel();
    void stop();
    bool started() {
        uint32_t running = SPI_CR1_SPE | SPI_CR1_CSTART;
        return (regs.CR1.raw() & running) == running;
    }
    void take_shape();
    uint64_t frame_ns();
    void update_flags();
    void enable(uint32_t cr1);
    void push(uint32_t data);
    void shift();
    void shifted();
    bool lines_routed() { return pin_routes(Signal::Spi1Sck) && pin_routes(Signal::Spi1Mosi); }
};

SpiModel& model() {
    static SpiModel* m = new SpiModel;
    return *m;
}

SpiModel::SpiModel() {
    regs.CFG1.raw() = 0x00070007u;
    regs.CRCPOLY.raw() = 0x107u;
    regs.SR.raw() = kSrReset;
    gate.cover(regs);
    regs.CR1.on_write([this](uint32_t old, uint32_t written) {
        regs.CR1.raw() = written;
        if (!(written & SPI_CR1_SPE)) {
            stop();
            return written & ~SPI_CR1_CSTART;
        }
        if (!(old & SPI_CR1_SPE)) {
            take_shape();
            enable(written);
        }
        shift();
        return regs.CR1.raw();
    });
    // Configuration is locked while the controller is enabled.
    for (Reg32* r : {&regs.CFG1, &regs.CFG2, &regs.CRCPOLY}) {
        r->on_write([this](uint32_t old, uint32_t written) {
            if (!(regs.CR1.raw() & SPI_CR1_SPE)) return written;
            diagnose_once("SPI1: CFG1/CFG2 written while SPE is set (ignored)");
            return old;
        });
    }
    regs.SR.on_write([](uint32_t old, uint32_t) { return old; });
    regs.SR.on_read([this](uint32_t& v) {
        if (stalled) return v & ~(SPI_SR_TXP | SPI_SR_TXC);
        settle_if(frame_end.armed() && (v & kSrReset) != kSrReset);
        return v;
    });
    regs.IFCR.on_write([this](uint32_t, uint32_t written) {
        regs.SR.raw() &= ~(written & (SPI_IFCR_EOTC | SPI_IFCR_TXTFC | SPI_IFCR_OVRC | SPI_IFCR_MODFC));
        return 0u;
    });
    regs.TXDR.on_write([this](uint32_t old, uint32_t written) {
        if (stalled) return old;
        push(written);
        return written;
    });
}

// A master with software slave management needs its internal select high, or it faults.
void SpiModel::enable(uint32_t cr1) {
    uint32_t cfg2 = regs.CFG2.raw();
    if ((cfg2 & SPI_CFG2_MASTER) && (cfg2 & SPI_CFG2_SSM) && !(cr1 & SPI_CR1_SSI)) {
        diagnose_once("SPI1: master with SSM and SSI low: mode fault");
        regs.SR.raw() |= SPI_SR_MODF;
        regs.CR1.raw() &= ~(SPI_CR1_SPE | SPI_CR1_CSTART);
        regs.CFG2.raw() &= ~SPI_CFG2_MASTER;
    }
    update_flags();
}

void SpiModel::stop() {
    frame_end.cancel();
    fifo_count = 0;
    regs.SR.raw() = (regs.SR.raw() & ~(SPI_SR_TXP | SPI_SR_TXC)) | kSrReset;
}

void SpiModel::take_shape() {
    const uint32_t bits = ((regs.CFG1.raw() & SPI_CFG1_DSIZE) >> SPI_CFG1_DSIZE_Pos) + 1;
    const uint32_t cfg2 = regs.CFG2.raw();
    shape = SpiFrame{0, uint8_t(bits), (cfg2 & SPI_CFG2_LSBFRST) != 0, (cfg2 & SPI_CFG2_CPOL) != 0,
                     (cfg2 & SPI_CFG2_CPHA) != 0};
    fifo_frames = kFifoBytes / ((bits + 7) / 8);
    frame_hz = 0;
}

uint64_t SpiModel::frame_ns() {
    const uint64_t hz = rcc_hclk_hz() ? rcc_hclk_hz() : 4000000u;
    if (hz != frame_hz) {
        const uint64_t div = 2u << ((regs.CFG1.raw() & SPI_CFG1_MBR) >> SPI_CFG1_MBR_Pos);
        frame_hz = hz;
        frame_time_ns = shape.bits * div * 1000000000u / hz;
    }
    return frame_time_ns;
}

void SpiModel::update_flags() {
    uint32_t sr = regs.SR.raw() & ~(SPI_SR_TXP | SPI_SR_TXC);
    if (fifo_count < fifo_frames) sr |= SPI_SR_TXP;
    if (fifo_count == 0 && !frame_end.armed()) sr |= SPI_SR_TXC;
    regs.SR.raw() = sr;
}

void SpiModel::push(uint32_t data) {
    if (!(regs.CR1.raw() & SPI_CR1_SPE)) {
        diagnose_once("SPI1: TXDR written while SPE is clear (lost)");
        return;
    }
    if (fifo_count >= fifo_frames) {
        diagnose_once("SPI1: TXDR written while TXP is clear (lost)");
        return;
    }
    SpiFrame& frame = fifo[(fifo_head + fifo_count++) % kFifoBytes];
    frame = shape;
    frame.data = data & uint32_t((uint64_t(1) << shape.bits) - 1);
    shift();
}

void SpiModel::shift() {
    if (frame_end.armed() || fifo_count == 0 || !started() || !gate.open()) {
        update_flags();
        return;
    }
    shifting = fifo[fifo_head];
    fifo_head = (fifo_head + 1) % kFifoBytes;
    fifo_count--;
    update_flags();
    regs.SR.raw() &= ~SPI_SR_TXC;
    frame_end.arm(sim::now_ns() + frame_ns());
}

// The frame in the shift register has left: the chips see it only if clock and data reach
// the pins.
void SpiModel::shifted() {
    if (lines_routed()) {
        for (auto& listener : listeners) listener(shifting);
    }
    shift();
}

}  // namespace

void spi1_attach(SpiListener listener) { model().listeners.push_back(std::move(listener)); }
void spi1_set_stalled(bool stalled) { model().stalled = stalled; }

bool SpiFrame::wire_bit(uint32_t i) const { return (data >> (lsb_first ? i : bits - 1u - i)) & 1u; }

void SpiBitReceiver::deselect() {
    count_ = 0;
    shift_ = 0;
    last_ = false;
}

void SpiBitReceiver::frame(const SpiFrame& f, void (*byte)(uint8_t)) {
    bool mode_ok = cpol_cpha_ok_(f.cpol, f.cpha);
    if (!mode_ok) diagnose_once(name_ + ": SPI mode " + std::to_string(f.cpol * 2 + f.cpha) + " is not one it takes");
    if (f.lsb_first == msb_first_) diagnose_once(name_ + ": SPI bit order is not the one it takes");
    // A byte-aligned 8-bit frame in the chip's mode and order is the byte itself.
    if (mode_ok && f.bits == 8 && f.lsb_first != msb_first_ && count_ == 0) {
        last_ = f.wire_bit(7);
        shift_ = uint8_t(f.data);
        byte(shift_);
        return;
    }
    for (uint32_t i = 0; i < f.bits; i++) {
        const bool bit = f.wire_bit(i);
        // Sampled on the wrong edge the chip latches the bit before, not the one driven now.
        bool seen = mode_ok ? bit : last_;
        last_ = bit;
        shift_ = uint8_t(msb_first_ ? (shift_ << 1) | seen : (shift_ >> 1) | (seen << 7));
        if (++count_ == 8) {
            count_ = 0;
            byte(shift_);
        }
    }
}

}  // namespace sim::mcu

SPI_TypeDef* k31_spi1(void) { return &sim::mcu::model().regs; }
