// The front matrix's peripherals: OCTOSPI1 (two-line indirect writes, paced at its clock),
// the scan timer TIM5 (lines, its trigger output, the channel 1 compare interrupt), the GCLK
// timer TIM8 (checked, its bursts are not modelled pulse by pulse) and SPI2 (the row port).
// Event-level: the scan timer wakes once per row-DMA pass, not once per line.
#include "k31_front.h"
#include "models.hpp"
#include "sim/mcu/front.hpp"

#include <vector>

namespace sim::mcu {
namespace {

uint32_t field(uint32_t v, uint32_t mask) { return (v & mask) / (mask & ~(mask << 1)); }

template <typename Regs>
void clear_regs(Regs& regs) {
    auto* r = reinterpret_cast<Reg32*>(&regs);
    for (size_t i = 0; i < sizeof(Regs) / sizeof(Reg32); i++) r[i].raw() = 0;
}

struct Octospi {
    OCTOSPI_TypeDef regs;
    OCTOSPIM_TypeDef manager;
    std::vector<std::function<void(uint8_t)>> byte_listeners;
    std::vector<std::function<void()>> idle_listeners;
    uint64_t busy_until = 0;
    sim::EventId idle_event = 0;

    void init();
    bool clocked() { return mcu().rcc.regs.AHB2ENR2.raw() & RCC_AHB2ENR2_OCTOSPI1EN; }
    bool writing() {
        uint32_t cr = regs.CR.raw();
        return clocked() && (cr & OCTOSPI_CR_EN) && field(cr, OCTOSPI_CR_FMODE) == 0 &&
               field(regs.CCR.raw(), OCTOSPI_CCR_DMODE) == 2;
    }
    uint64_t ns_per_byte() {
        uint64_t hz = rcc_hclk_hz() ? rcc_hclk_hz() : 4000000u;
        uint64_t div = field(regs.DCR2.raw(), OCTOSPI_DCR2_PRESCALER) + 1;
        return 4 * div * 1000000000u / hz;
    }
    void send(uint8_t byte);
    void reset() {
        if (idle_event) sim::cancel(idle_event);
        idle_event = 0;
        busy_until = 0;
        clear_regs(regs);
        clear_regs(manager);
    }
};

void Octospi::send(uint8_t byte) {
    uint64_t start = std::max(busy_until, sim::now_ns());
    busy_until = start + ns_per_byte();
    for (auto& l : byte_listeners) l(byte);
    if (idle_event) sim::cancel(idle_event);
    idle_event = sim::schedule_at(busy_until, [this] {
        idle_event = 0;
        for (auto& l : idle_listeners) l();
    });
}

void Octospi::init() {
    reset();
    rcc_watch_reset(mcu().rcc.regs.AHB2RSTR2, RCC_AHB2ENR2_OCTOSPI1EN, [this] { reset(); });
    auto gate = [this](uint32_t old, uint32_t written) { return clocked() ? written : old; };
    for (Reg32* r : {&regs.CR, &regs.DCR1, &regs.DCR2, &regs.DCR3, &regs.DCR4, &regs.FCR, &regs.DLR,
                     &regs.AR, &regs.CCR, &regs.TCR, &regs.IR, &regs.ABR}) {
        r->on_write(gate);
    }
    regs.CR.on_write([this](uint32_t old, uint32_t written) {
        if (!clocked()) return old;
        return written & ~OCTOSPI_CR_ABORT;
    });
    regs.SR.on_write([](uint32_t old, uint32_t) { return old; });
    regs.SR.on_read([this](uint32_t&) {
        settle_if(idle_event != 0);
        return idle_event ? OCTOSPI_SR_BUSY : 0u;
    });
    regs.DR.on_write([this](uint32_t old, uint32_t written) {
        if (!writing()) return old;
        send(uint8_t(written));
        return written;
    });
    gpdma_pace_port(regs.DR, [this] { return ns_per_byte(); });
    gpdma_request_level(LL_GPDMA1_REQUEST_OCTOSPI1,
                        [this] { return writing() && (regs.CR.raw() & OCTOSPI_CR_DMAEN); });
}

struct RowPort {
    SPI_TypeDef regs;
    std::vector<std::function<void(uint8_t)>> listeners;

    bool clocked() { return mcu().rcc.regs.APB1ENR1.raw() & RCC_APB1ENR1_SPI2EN; }
    void reset() {
        clear_regs(regs);
        regs.CFG1.raw() = 0x00070007u;
        regs.SR.raw() = SPI_SR_TXP | SPI_SR_TXC;
    }
    void init() {
        reset();
        rcc_watch_reset(mcu().rcc.regs.APB1RSTR1, RCC_APB1ENR1_SPI2EN, [this] { reset(); });
        for (Reg32* r : {&regs.CR1, &regs.CR2, &regs.CFG1, &regs.CFG2, &regs.IER}) {
            r->on_write([this](uint32_t old, uint32_t written) { return clocked() ? written : old; });
        }
        regs.SR.on_write([](uint32_t old, uint32_t) { return old; });
        regs.TXDR.on_write([this](uint32_t old, uint32_t written) {
            uint32_t running = SPI_CR1_SPE | SPI_CR1_CSTART;
            uint32_t cfg2 = regs.CFG2.raw();
            // The 595 takes 8-bit frames, most significant bit first, from a master.
            if (!clocked() || (regs.CR1.raw() & running) != running || !(cfg2 & SPI_CFG2_MASTER) ||
                field(regs.CFG1.raw(), SPI_CFG1_DSIZE) != 7 || (cfg2 & SPI_CFG2_LSBFRST)) {
                return old;
            }
            for (auto& l : listeners) l(uint8_t(written));
            return written;
        });
        gpdma_add_port(regs.TXDR);
    }
};

struct Timer {
    TIM_TypeDef regs;
    Reg32* enable;
    uint32_t enable_bit;
    uint64_t start_ns = 0;
    sim::EventId line_event = 0;
    sim::EventId cc1_event = 0;

    bool clocked() { return enable->raw() & enable_bit; }
    bool counting() { return clocked() && (regs.CR1.raw() & TIM_CR1_CEN); }
    uint64_t tick_ns() {
        uint64_t hz = rcc_sysclk_hz() ? rcc_sysclk_hz() : 4000000u;
        return (uint64_t(regs.PSC.raw()) + 1) * 1000000000u / hz;
    }
    uint64_t line_ns() { return tick_ns() * (regs.ARR.raw() + 1); }
    void stop() {
        if (line_event) sim::cancel(line_event);
        if (cc1_event) sim::cancel(cc1_event);
        line_event = cc1_event = 0;
    }
    void reset() {
        stop();
        clear_regs(regs);
        regs.ARR.raw() = 0xFFFFFFFFu;
    }
    void init(Reg32& reset_register, Reg32& enable_register, uint32_t bit, unsigned irq);
    void schedule_lines(uint64_t at);
    void arm_cc1(unsigned irq);
};

// Each line starts with an update event, which the trigger output hands to the GPDMA's
// trigger input; the triggers of a row-DMA pass are taken in one event at the pass's last line.
void Timer::schedule_lines(uint64_t line_start) {
    uint32_t span = field(regs.CR2.raw(), TIM_CR2_MMS) == 2
                        ? gpdma_triggers_to_block_end(LL_GPDMA1_TRIGGER_TIM5_TRGO)
                        : 0;
    uint64_t at = line_start + (span ? span - 1 : 1000) * line_ns();
    line_event = sim::schedule_at(at, [this, span, at] {
        line_event = 0;
        if (!counting()) return;
        for (uint32_t i = 0; i < span; i++) gpdma_trigger(LL_GPDMA1_TRIGGER_TIM5_TRGO);
        schedule_lines(at + line_ns());
    });
}

// The channel 1 compare event of the next line that still has it ahead.
void Timer::arm_cc1(unsigned irq) {
    if (cc1_event || !counting()) return;
    uint64_t line = line_ns();
    uint64_t offset = regs.CCR1.raw() * tick_ns();
    uint64_t elapsed = sim::now_ns() - start_ns;
    uint64_t n = elapsed / line;
    if (elapsed % line >= offset) n++;
    cc1_event = sim::schedule_at(start_ns + n * line + offset, [this, irq] {
        cc1_event = 0;
        if (!counting()) return;
        regs.SR.raw() |= TIM_SR_CC1IF;
        if (regs.DIER.raw() & TIM_DIER_CC1IE) {
            sim::raise_irq(irq);
            arm_cc1(irq);
        }
    });
}

void Timer::init(Reg32& reset_register, Reg32& enable_register, uint32_t bit, unsigned irq) {
    enable = &enable_register;
    enable_bit = bit;
    reset();
    rcc_watch_reset(reset_register, bit, [this] { reset(); });
    for (Reg32* r : {&regs.CR2, &regs.SMCR, &regs.EGR, &regs.CCMR1, &regs.CCMR2, &regs.CCER,
                     &regs.PSC, &regs.ARR, &regs.RCR, &regs.CCR1, &regs.CCR2, &regs.CCR3, &regs.CCR4,
                     &regs.BDTR}) {
        r->on_write([this](uint32_t old, uint32_t written) { return clocked() ? written : old; });
    }
    regs.EGR.on_write([this](uint32_t, uint32_t written) {
        if (clocked() && (written & TIM_EGR_UG)) regs.SR.raw() |= TIM_SR_UIF;
        return 0u;
    });
    regs.SR.on_write([this](uint32_t old, uint32_t written) { return clocked() ? old & written : old; });
    regs.CR1.on_write([this](uint32_t old, uint32_t written) {
        if (!clocked()) return old;
        if ((written & TIM_CR1_CEN) && !(old & TIM_CR1_CEN)) {
            regs.CR1.raw() = written;
            start_ns = sim::now_ns();
            schedule_lines(start_ns);
        } else if (!(written & TIM_CR1_CEN)) {
            stop();
        }
        return written;
    });
    regs.DIER.on_write([this, irq](uint32_t old, uint32_t written) {
        if (!clocked()) return old;
        regs.DIER.raw() = written;
        if (written & TIM_DIER_CC1IE) arm_cc1(irq);
        return written;
    });
}

struct FrontModels {
    Octospi octospi;
    RowPort row_port;
    Timer tim5;
    Timer tim8;
    FrontModels() {
        RCC_TypeDef& rcc = mcu().rcc.regs;
        octospi.init();
        row_port.init();
        tim5.init(rcc.APB1RSTR1, rcc.APB1ENR1, RCC_APB1ENR1_TIM5EN, unsigned(TIM5_IRQn));
        tim8.init(rcc.APB2RSTR, rcc.APB2ENR, RCC_APB2ENR_TIM8EN, 0);
        // The GCLK timer only ever starts from its trigger: its own counting is not modelled.
        tim8.regs.CR1.on_write([this](uint32_t old, uint32_t written) { return tim8.clocked() ? written : old; });
    }
};

FrontModels& front() {
    static FrontModels* m = new FrontModels;
    return *m;
}

}  // namespace

void octospi1_attach(std::function<void(uint8_t)> byte, std::function<void()> idle) {
    front().octospi.byte_listeners.push_back(std::move(byte));
    front().octospi.idle_listeners.push_back(std::move(idle));
}

void spi2_attach(std::function<void(uint8_t)> byte) { front().row_port.listeners.push_back(std::move(byte)); }

bool tim8_gclk_ready() {
    TIM_TypeDef& t = front().tim8.regs;
    return front().tim8.clocked() && (t.CR1.raw() & TIM_CR1_OPM) &&
           (t.SMCR.raw() & TIM_SMCR_SMS) == TIM_SMCR_SMS_TRIGGER &&
           (t.SMCR.raw() & TIM_SMCR_TS) == TIM_SMCR_TS_ITR8 && (t.CCER.raw() & TIM_CCER_CC4NE) &&
           (t.BDTR.raw() & TIM_BDTR_MOE);
}

}  // namespace sim::mcu

OCTOSPI_TypeDef* k31_octospi1(void) { return &sim::mcu::front().octospi.regs; }
OCTOSPIM_TypeDef* k31_octospim(void) { return &sim::mcu::front().octospi.manager; }
TIM_TypeDef* k31_tim5(void) { return &sim::mcu::front().tim5.regs; }
TIM_TypeDef* k31_tim8(void) { return &sim::mcu::front().tim8.regs; }
SPI_TypeDef* k31_spi2(void) { return &sim::mcu::front().row_port.regs; }
