// SAI1 block A as a master transmitter: while enabled (which needs its bus clock, no reset, a
// running kernel clock and a frame length the master clock can divide) it sends one frame per
// F / (256 x MCKDIV), bit by bit as FRCR and SLOTR shape it: frame sync, slots, data size,
// first-bit offset and order. Each enabled slot takes a sample from the 8-word FIFO (one per
// frame for both slots in mono mode); with DMAEN set the block asks the GPDMA for a sample
// whenever the FIFO has room. An empty FIFO underruns (OVRUDR) and sends zeros. The lines reach
// the listeners only while the block's three pins are in their alternate function.
#include "k31_sai.h"
#include "models.hpp"
#include "sim/mcu/sai.hpp"
#include "sim/mcu/strict.hpp"

#include <deque>
#include <string>

namespace sim::mcu {
namespace {

constexpr uint32_t kFifoDepth = 8;
constexpr uint32_t kFramesPerEvent = kFifoDepth;

// What FRCR, SLOTR and CR1 make of a frame, taken when the block is enabled.
struct Framing {
    uint32_t frame_bits = 0;     // FRL + 1
    uint32_t sync_bits = 0;      // FSALL + 1
    bool sync_high = false;      // FSPOL
    bool sync_early = false;     // FSOFF: one bit before slot 0
    bool channel_sync = false;   // FSDEF: each half frame its own slots
    uint32_t data_bits = 0;      // DS; 0 for the reserved codes
    uint32_t slot_bits = 0;
    uint32_t slots = 0;          // NBSLOT + 1
    uint32_t slot_enable = 0;    // SLOTEN
    uint32_t first_bit = 0;      // FBOFF
    bool lsb_first = false;
    bool mono = false;           // only with two slots

    static Framing of(SAI_Block_TypeDef& block);
    bool sync_level(uint32_t position) const;
    uint32_t slot_start(uint32_t slot) const;
};

Framing Framing::of(SAI_Block_TypeDef& block) {
    static constexpr uint32_t kDataBits[8] = {0, 0, 8, 10, 16, 20, 24, 32};
    uint32_t cr1 = block.CR1.raw(), frcr = block.FRCR.raw(), slotr = block.SLOTR.raw();
    Framing f;
    f.frame_bits = ((frcr & SAI_xFRCR_FRL) >> SAI_xFRCR_FRL_Pos) + 1;
    f.sync_bits = ((frcr & SAI_xFRCR_FSALL) >> SAI_xFRCR_FSALL_Pos) + 1;
    f.sync_high = frcr & SAI_xFRCR_FSPOL;
    f.sync_early = frcr & SAI_xFRCR_FSOFF;
    f.channel_sync = frcr & SAI_xFRCR_FSDEF;
    f.data_bits = kDataBits[(cr1 & SAI_xCR1_DS) >> SAI_xCR1_DS_Pos];
    uint32_t slotsz = (slotr & SAI_xSLOTR_SLOTSZ) >> SAI_xSLOTR_SLOTSZ_Pos;
    f.slot_bits = slotsz == 1 ? 16 : slotsz == 2 ? 32 : f.data_bits;
    f.slots = ((slotr & SAI_xSLOTR_NBSLOT) >> SAI_xSLOTR_NBSLOT_Pos) + 1;
    f.slot_enable = (slotr & SAI_xSLOTR_SLOTEN) >> SAI_xSLOTR_SLOTEN_Pos;
    f.first_bit = (slotr & SAI_xSLOTR_FBOFF) >> SAI_xSLOTR_FBOFF_Pos;
    f.lsb_first = cr1 & SAI_xCR1_LSBFIRST;
    f.mono = (cr1 & SAI_xCR1_MONO) && f.slots == 2;
    return f;
}

// The frame sync's level at a bit of the frame (0: slot 0's first bit).
bool Framing::sync_level(uint32_t position) const {
    bool active = (position + (sync_early ? 1 : 0)) % frame_bits < sync_bits;
    return active == sync_high;
}

// With FSDEF the second half of the slots starts at the half frame, where the sync turns.
uint32_t Framing::slot_start(uint32_t slot) const {
    if (!channel_sync || slots % 2) return slot * slot_bits;
    uint32_t half = slots / 2;
    return slot < half ? slot * slot_bits : frame_bits / 2 + (slot - half) * slot_bits;
}

struct SaiModel {
    SAI_TypeDef regs;
    std::deque<uint32_t> fifo;
    Framing framing;
    bool restart = false;
    std::vector<uint8_t> fs_line, sd_line;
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
    bool clock_fits_frame();
    void enable();
    void disable();
    void refill();
    void schedule();
    void send();
    void send_frame();
    uint32_t take_word();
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
        regs.A.SR.raw() &= ~(written & (SAI_xCLRFR_COVRUDR | SAI_xCLRFR_CWCKCFG));
        return 0u;
    });
    a.DR.on_write([this](uint32_t, uint32_t written) {
        if (fifo.size() < kFifoDepth) fifo.push_back(written);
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

// With the master clock divided (NODIV clear) the frame length must be a power of two from 8
// to 256 bits; otherwise WCKCFG is set and the block stays disabled.
bool SaiModel::clock_fits_frame() {
    uint32_t bits = framing.frame_bits;
    bool power_of_two = (bits & (bits - 1)) == 0;
    if (bits >= 8 && ((regs.A.CR1.raw() & SAI_xCR1_NODIV) || power_of_two)) return true;
    regs.A.SR.raw() |= SAI_xSR_WCKCFG;
    diagnose_once("SAI1 A: a frame of " + std::to_string(bits) +
                  " bits does not fit the master clock (WCKCFG), block not enabled");
    return false;
}

// Enabling needs the kernel clock; without it SAIEN stays clear, as the driver sees.
void SaiModel::enable() {
    rate_mhz = frame_rate_mhz();
    uint32_t mode = (regs.A.CR1.raw() & SAI_xCR1_MODE) >> SAI_xCR1_MODE_Pos;
    if (rate_mhz == 0 || mode != 0) return;
    framing = Framing::of(regs.A);
    if (!clock_fits_frame()) return;
    if (framing.data_bits == 0) {
        diagnose_once("SAI1 A: reserved data size (CR1 DS), block not enabled");
        return;
    }
    regs.A.CR1.raw() |= SAI_xCR1_SAIEN;
    started_ns = sim::now_ns();
    frames = 0;
    restart = true;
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

uint32_t SaiModel::take_word() {
    if (fifo.empty()) {
        regs.A.SR.raw() |= SAI_xSR_OVRUDR;
        return 0;
    }
    uint32_t word = fifo.front();
    fifo.pop_front();
    return word;
}

// One frame's bits onto the lines: each enabled slot its word's data bits from the first-bit
// offset, in the configured order; the rest of the slot and disabled slots send zeros.
void SaiModel::send_frame() {
    const Framing& f = framing;
    size_t base = sd_line.size();
    for (uint32_t p = 0; p < f.frame_bits; p++) fs_line.push_back(f.sync_level(p));
    sd_line.resize(base + f.frame_bits, 0);
    uint32_t mono_word = 0;
    for (uint32_t slot = 0; slot < f.slots; slot++) {
        if (!(f.slot_enable & (1u << slot))) continue;
        uint32_t word = f.mono && slot == 1 && (f.slot_enable & 1) ? mono_word : take_word();
        mono_word = word;
        for (uint32_t i = 0; i < f.data_bits && f.first_bit + i < f.slot_bits; i++) {
            uint32_t at = f.slot_start(slot) + f.first_bit + i;
            if (at >= f.frame_bits) break;
            uint32_t bit = f.lsb_first ? i : f.data_bits - 1 - i;
            sd_line[base + at] = uint8_t((word >> bit) & 1);
        }
    }
}

void SaiModel::send() {
    if (!(regs.A.CR1.raw() & SAI_xCR1_SAIEN) || !gate.open()) return;
    fs_line.clear();
    sd_line.clear();
    bool first = restart;
    if (restart) {
        fs_line.push_back(framing.sync_level(framing.frame_bits - 1));
        sd_line.push_back(0);
        restart = false;
    }
    for (uint32_t n = 0; n < kFramesPerEvent; n++) send_frame();
    frames += kFramesPerEvent;
    update_status();
    if (pins_routed()) {
        bool rising = !(regs.A.CR1.raw() & SAI_xCR1_CKSTR);
        SaiLines lines{fs_line, sd_line, rising, first, kFramesPerEvent, rate_mhz};
        for (auto& listener : listeners) listener(lines);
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
