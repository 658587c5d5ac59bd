// SPI1 as a transmitting master: each frame written to TXDR while the controller is enabled
// and started goes to the board's listeners at once (they sample CS and D/C then); TXC follows
// once the frames have been clocked out at the rate CFG1's divider gives.
#include "k31_spi.h"
#include "models.hpp"
#include "sim/mcu/buses.hpp"

namespace sim::mcu {
namespace {

constexpr uint32_t kResetMask = RCC_APB2ENR_SPI1EN;  // same bit in APB2RSTR
constexpr uint32_t kSrReset = SPI_SR_TXP | SPI_SR_TXC;

struct SpiModel {
    SPI_TypeDef regs;
    std::vector<SpiListener> listeners;
    bool stalled = false;
    bool reset_watched = false;
    uint64_t busy_until = 0;
    sim::EventId event = 0;

    SpiModel();
    void watch_reset();
    void reset();
    uint64_t frame_ns();
    void send(uint8_t byte);
};

SpiModel& model() {
    static SpiModel* m = new SpiModel;
    return *m;
}

SpiModel::SpiModel() {
    reset();
    regs.CR1.on_write([this](uint32_t, uint32_t written) {
        watch_reset();
        if (!(written & SPI_CR1_SPE)) {
            if (event) sim::cancel(event);
            event = 0;
            busy_until = 0;
            regs.SR.raw() = kSrReset;
            written &= ~SPI_CR1_CSTART;
        }
        return written;
    });
    regs.SR.on_write([](uint32_t old, uint32_t) { return old; });
    regs.SR.on_read([this](uint32_t& v) {
        if (stalled) return v & ~(SPI_SR_TXP | SPI_SR_TXC);
        settle_if(event != 0);
        return v;
    });
    regs.IFCR.on_write([this](uint32_t, uint32_t written) {
        regs.SR.raw() &= ~(written & (SPI_IFCR_EOTC | SPI_IFCR_TXTFC | SPI_IFCR_OVRC));
        return 0u;
    });
    regs.TXDR.on_write([this](uint32_t old, uint32_t written) {
        watch_reset();
        uint32_t running = SPI_CR1_SPE | SPI_CR1_CSTART;
        if ((regs.CR1.raw() & running) != running || stalled) return old;
        send(uint8_t(written));
        return written;
    });
}

void SpiModel::watch_reset() {
    if (reset_watched) return;
    reset_watched = true;
    rcc_watch_reset(mcu().rcc.regs.APB2RSTR, kResetMask, [this] { reset(); });
}

void SpiModel::reset() {
    if (event) sim::cancel(event);
    event = 0;
    busy_until = 0;
    for (Reg32* r : {&regs.CR1, &regs.CR2, &regs.CFG2, &regs.IER, &regs.AUTOCR, &regs.TXDR,
                     &regs.RXDR, &regs.TXCRC, &regs.RXCRC, &regs.UDRDR}) {
        r->raw() = 0;
    }
    regs.CFG1.raw() = 0x00070007u;
    regs.CRCPOLY.raw() = 0x107u;
    regs.SR.raw() = kSrReset;
}

uint64_t SpiModel::frame_ns() {
    uint64_t div = 2u << ((regs.CFG1.raw() & SPI_CFG1_MBR) >> SPI_CFG1_MBR_Pos);
    uint64_t bits = ((regs.CFG1.raw() & SPI_CFG1_DSIZE) >> SPI_CFG1_DSIZE_Pos) + 1;
    uint64_t hz = rcc_hclk_hz() ? rcc_hclk_hz() : 4000000u;
    return bits * div * 1000000000u / hz;
}

void SpiModel::send(uint8_t byte) {
    regs.SR.raw() &= ~SPI_SR_TXC;
    busy_until = std::max(busy_until, sim::now_ns()) + frame_ns();
    if (event) sim::cancel(event);
    event = sim::schedule_at(busy_until, [this] {
        event = 0;
        regs.SR.raw() |= SPI_SR_TXC;
    });
    for (auto& listener : listeners) listener(byte);
}

}  // namespace

void spi1_attach(SpiListener listener) { model().listeners.push_back(std::move(listener)); }
void spi1_set_stalled(bool stalled) { model().stalled = stalled; }

}  // namespace sim::mcu

SPI_TypeDef* k31_spi1(void) { return &sim::mcu::model().regs; }
