// SAI1 block A as a master transmitter: while enabled (which needs its bus clock, no reset and
// a running kernel clock) it sends one frame per F / (256 x MCKDIV), each taking a sample from
// its 8-word FIFO; with DMAEN set it asks the GPDMA for a sample whenever the FIFO has room.
// An empty FIFO underruns (OVRUDR) and sends silence. Frames reach the listeners only while
// the block's three pins are in their alternate function (sim/mcu/strict.hpp).
#include "k31_sai.h"
#include "models.hpp"
#include "sim/mcu/sai.hpp"
#include "sim/mcu/strict.hpp"

#include <deque>

namespace sim::mcu {
namespace {

constexpr uint32_t kFifoDepth = 8;
constexpr uint32_t kFramesPerEvent = kFifoDepth;

struct SaiModel {
    SAI_TypeDef regs;
    std::deque<uint16_t> fifo;
    std::vector<SaiListener> listeners;
    sim::EventId event = 0;
    uint64_t started_ns = 0;
    uint64_t frames = 0;
    uint64_t rate_mhz = 0;
    ClockGate gate{"SAI1", &RCC_TypeDef::APB2ENR, &RCC_TypeDef::APB2RSTR, RCC_APB2ENR_SAI1EN, [this] { stop(); }};

    SaiModel();
    void stop();
    uint64_t kernel_hz();
    uint64_t frame_rate_mhz();
    bool pins_routed();
    void enable();
    void disable();
    void refill();
    void schedule();
    void send();
    void update_status();
};

SaiModel& model() {
    static SaiModel* m = new SaiModel;
    return *m;
}

SaiModel::SaiModel() {
    regs.A.CR1.raw() = regs.B.CR1.raw() = 0x00000040u;
    regs.A.FRCR.raw() = regs.B.FRCR.raw() = 0x00000007u;
    regs.A.SR.raw() = regs.B.SR.raw() = SAI_xSR_FREQ;
    gate.cover(regs);
    SAI_Block_TypeDef& a = regs.A;
    a.CR1.on_write([this](uint32_t old, uint32_t written) {
        bool was = old & SAI_xCR1_SAIEN;
        regs.A.CR1.raw() = (written & ~SAI_xCR1_SAIEN) | (old & SAI_xCR1_SAIEN);
        if ((written & SAI_xCR1_SAIEN) && !was) {
            enable();
        } else if (!(written & SAI_xCR1_SAIEN) && was) {
            regs.A.CR1.raw() &= ~SAI_xCR1_SAIEN;
            disable();
        }
        if (regs.A.CR1.raw() & SAI_xCR1_SAIEN) refill();
        return regs.A.CR1.raw();
    });
    a.CR2.on_write([this](uint32_t, uint32_t written) {
        if (written & SAI_xCR2_FFLUSH) {
            fifo.clear();
            update_status();
        }
        return written & ~SAI_xCR2_FFLUSH;
    });
    a.SR.on_write([](uint32_t old, uint32_t) { return old; });
    a.CLRFR.on_write([this](uint32_t, uint32_t written) {
        regs.A.SR.raw() &= ~(written & SAI_xCLRFR_COVRUDR);
        return 0u;
    });
    a.DR.on_write([this](uint32_t, uint32_t written) {
        if (fifo.size() < kFifoDepth) fifo.push_back(uint16_t(written));
        update_status();
        return 0u;
    });
    a.DR.on_read([](uint32_t&) { return 0u; });  // a transmitter's data register reads 0
    gpdma_add_port(a.DR);
}

// The reset puts the registers back (the gate); the model drops its FIFO and frame clock.
void SaiModel::stop() {
    if (event) sim::cancel(event);
    event = 0;
    fifo.clear();
    frames = 0;
}

// The kernel clock: only PLL1's P output is modelled as a source (the others read as stopped).
uint64_t SaiModel::kernel_hz() {
    RccModel& rcc = mcu().rcc;
    uint32_t sel = (rcc.regs.CCIPR2.raw() & RCC_CCIPR2_SAI1SEL) >> RCC_CCIPR2_SAI1SEL_Pos;
    uint32_t cfg = rcc.regs.PLL1CFGR.raw();
    if (sel != RCC_CCIPR2_SAI1SEL_PLL1P || !(cfg & RCC_PLL1CFGR_PLL1PEN) ||
        !(rcc.regs.CR.raw() & RCC_CR_PLL1RDY)) {
        return 0;
    }
    uint32_t div = rcc.regs.PLL1DIVR.raw();
    uint64_t p = ((div & RCC_PLL1DIVR_PLL1P) >> RCC_PLL1DIVR_PLL1P_Pos) + 1;
    uint64_t r = ((div & RCC_PLL1DIVR_PLL1R) >> RCC_PLL1DIVR_PLL1R_Pos) + 1;
    return uint64_t(rcc.pll1_r_hz()) * r / p;
}

uint64_t SaiModel::frame_rate_mhz() {
    uint32_t cr1 = regs.A.CR1.raw();
    uint64_t f_mhz = kernel_hz() * 1000;
    if (cr1 & SAI_xCR1_NODIV) {
        uint64_t bits = ((regs.A.FRCR.raw() & SAI_xFRCR_FRL) >> SAI_xFRCR_FRL_Pos) + 1;
        return f_mhz / bits;
    }
    uint64_t mckdiv = (cr1 & SAI_xCR1_MCKDIV) >> SAI_xCR1_MCKDIV_Pos;
    uint64_t over = (cr1 & SAI_xCR1_OSR) ? 512 : 256;
    return f_mhz / (over * (mckdiv ? mckdiv : 1));
}

bool SaiModel::pins_routed() {
    bool all = true;
    for (Signal signal : {Signal::Sai1SckA, Signal::Sai1FsA, Signal::Sai1SdA}) all = pin_routes(signal) && all;
    return all;
}

// Enabling needs the kernel clock; without it SAIEN stays clear, as the driver sees.
void SaiModel::enable() {
    rate_mhz = frame_rate_mhz();
    uint32_t mode = (regs.A.CR1.raw() & SAI_xCR1_MODE) >> SAI_xCR1_MODE_Pos;
    if (rate_mhz == 0 || mode != 0) return;
    regs.A.CR1.raw() |= SAI_xCR1_SAIEN;
    started_ns = sim::now_ns();
    frames = 0;
    schedule();
}

void SaiModel::disable() {
    if (event) sim::cancel(event);
    event = 0;
}

void SaiModel::refill() {
    if (!(regs.A.CR1.raw() & SAI_xCR1_DMAEN)) return;
    while (fifo.size() < kFifoDepth && (regs.A.CR1.raw() & SAI_xCR1_SAIEN)) {
        size_t before = fifo.size();
        if (!gate.dma_request(GPDMA1_REQUEST_SAI1_A) || fifo.size() == before) break;
    }
}

void SaiModel::schedule() {
    // Frame times from the start, so rounding never accumulates.
    unsigned __int128 at = (unsigned __int128)(frames + kFramesPerEvent) * 1000000000000ull / rate_mhz;
    event = sim::schedule_at(started_ns + uint64_t(at), [this] {
        event = 0;
        send();
    });
}

void SaiModel::send() {
    if (!(regs.A.CR1.raw() & SAI_xCR1_SAIEN) || !gate.open()) return;
    int16_t out[kFramesPerEvent];
    uint32_t per_frame = (regs.A.CR1.raw() & SAI_xCR1_MONO) ? 1 : 2;
    for (int16_t& sample : out) {
        sample = 0;
        for (uint32_t slot = 0; slot < per_frame; slot++) {
            if (fifo.empty()) {
                regs.A.SR.raw() |= SAI_xSR_OVRUDR;
                continue;
            }
            if (slot == 0) sample = int16_t(fifo.front());
            fifo.pop_front();
        }
    }
    frames += kFramesPerEvent;
    update_status();
    if (pins_routed()) {
        for (auto& listener : listeners) listener(out, rate_mhz);
    }
    refill();
    if (regs.A.CR1.raw() & SAI_xCR1_SAIEN) schedule();
}

void SaiModel::update_status() {
    uint32_t sr = regs.A.SR.raw() & ~(SAI_xSR_FLVL | SAI_xSR_FREQ);
    uint32_t level = fifo.empty() ? 0 : fifo.size() < 2 ? 1 : fifo.size() < 4 ? 2 : fifo.size() < 6 ? 3 : fifo.size() < 8 ? 4 : 5;
    sr |= level << SAI_xSR_FLVL_Pos;
    if (fifo.size() < kFifoDepth) sr |= SAI_xSR_FREQ;
    regs.A.SR.raw() = sr;
}

}  // namespace

void sai1_attach(SaiListener listener) { model().listeners.push_back(std::move(listener)); }

bool sai1_inject_dma_error(DmaError error) {
    static constexpr uint32_t kFlags[] = {DMA_CSR_TOF, DMA_CSR_USEF, DMA_CSR_ULEF, DMA_CSR_DTEF};
    GpdmaModel& d = mcu().gpdma;
    for (uint32_t n = 0; n < GPDMA1_CHANNEL_COUNT; n++) {
        uint32_t ctr2 = d.channels[n].CTR2.raw();
        if (!d.running(n) || (ctr2 & DMA_CTR2_REQSEL) != GPDMA1_REQUEST_SAI1_A) continue;
        d.raise(n, kFlags[int(error)]);
        return true;
    }
    return false;
}

}  // namespace sim::mcu

SAI_TypeDef* k31_sai1(void) { return &sim::mcu::model().regs; }
