// The front matrix's peripherals: OCTOSPI1 (two-line indirect writes, paced at its clock),
// the scan timer TIM5 (lines, its trigger output, the channel 1 compare interrupt), the GCLK
// timer TIM8 (each line's burst counted from its registers, not made pulse by pulse) and SPI2
// (the row port).
// Event-level: the scan timer wakes once per row-DMA pass, not once per line. Each is inert
// while its clock is off or its reset held, and its lines carry nothing unless their pins are
// in the function the pin map gives them (sim/mcu/strict.hpp).
#include "k31_front.h"
#include "models.hpp"
#include "sim/mcu/front.hpp"
#include "sim/mcu/strict.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace sim::mcu {
namespace {

uint32_t field(uint32_t v, uint32_t mask) { return (v & mask) / (mask & ~(mask << 1)); }

bool routed(std::initializer_list<Signal> signals) {
    bool all = true;
    for (Signal s : signals) all = pin_routes(s) && all;  // each one diagnosed
    return all;
}

struct Octospi {
    OCTOSPI_TypeDef regs;
    OCTOSPIM_TypeDef manager;
    std::vector<std::function<void(const uint8_t*, size_t, uint64_t)>> byte_listeners;
    std::vector<std::function<void()>> idle_listeners;
    uint64_t busy_until = 0;
    sim::EventId idle_event = 0;
    ClockGate gate{"OCTOSPI1", &RCC_TypeDef::AHB2ENR2, &RCC_TypeDef::AHB2RSTR2, RCC_AHB2ENR2_OCTOSPI1EN,
                   [this] { stop(); }};
    ClockGate manager_gate{"OCTOSPIM", &RCC_TypeDef::AHB2ENR1, &RCC_TypeDef::AHB2RSTR1, RCC_AHB2ENR1_OCTOSPIMEN};

    void init();
    bool writing() {
        uint32_t cr = regs.CR.raw();
        return gate.open() && (cr & OCTOSPI_CR_EN) && field(cr, OCTOSPI_CR_FMODE) == 0 &&
               field(regs.CCR.raw(), OCTOSPI_CCR_DMODE) == 2;
    }
    // The kernel clock (SYSCLK, OCTOSPISEL's reset choice) over PRESCALER + 1.
    uint64_t clock_hz() {
        uint64_t hz = rcc_sysclk_hz() ? rcc_sysclk_hz() : 4000000u;
        return hz / (field(regs.DCR2.raw(), OCTOSPI_DCR2_PRESCALER) + 1);
    }
    uint64_t ns_per_byte() {
        uint64_t hz = rcc_sysclk_hz() ? rcc_sysclk_hz() : 4000000u;
        uint64_t div = field(regs.DCR2.raw(), OCTOSPI_DCR2_PRESCALER) + 1;
        return 4 * div * 1000000000u / hz;
    }
    void send(uint8_t byte);
    void take_burst(const uint8_t* bytes, size_t count);
    bool chips_hear();
    void idle_at(uint64_t at);
    bool port_routed();
    void stop() {
        if (idle_event) sim::cancel(idle_event);
        idle_event = 0;
        busy_until = 0;
    }
};

// Port 1 of the I/O manager carries OCTOSPI1's clock and IO[3:0] only while enabled for them.
bool Octospi::port_routed() {
    uint32_t pcr = manager.PCR[0].raw();
    bool ok = (pcr & OCTOSPIM_PCR_CLKEN) && (pcr & OCTOSPIM_PCR_IOLEN) && !(pcr & OCTOSPIM_PCR_IOLSRC);
    if (!ok) diagnose_once("OCTOSPIM: port 1 does not carry OCTOSPI1's clock and IO[3:0] (CLKEN, IOLEN, IOLSRC)");
    return ok;
}

// The bytes take their clocks whatever the pins; the chips hear them only through D0, D1 and CLK.
bool Octospi::chips_hear() {
    return port_routed() && routed({Signal::OctospiClk, Signal::OctospiIo0, Signal::OctospiIo1});
}

void Octospi::idle_at(uint64_t at) {
    if (idle_event) sim::cancel(idle_event);
    idle_event = sim::schedule_at(at, [this] {
        idle_event = 0;
        for (auto& l : idle_listeners) l();
    });
}

void Octospi::send(uint8_t byte) {
    busy_until = std::max(busy_until, sim::now_ns()) + ns_per_byte();
    if (chips_hear()) {
        for (auto& l : byte_listeners) l(&byte, 1, clock_hz());
    }
    idle_at(busy_until);
}

// A DMA burst inside a model event: what its writes of DR would do one by one, each a bus
// access through the clock gate and the data register's hook. Nothing else runs between them,
// so what holds for the first write holds for all: the chips hear the bytes in one call, and
// the clock's stop is queued once, where the last byte leaves it.
void Octospi::take_burst(const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    if (!gate.open() || !writing()) {
        // Each write is lost (the gate says why).
        sim_cpu_bus_burst(uint32_t(count));
        for (size_t i = 0; i < count; i++) gate.pass();
        return;
    }
    // Write i ends its bus access at min(start + i step, end) and queues its byte behind the
    // ones before it; once the queue runs ahead of the bus it only grows by a byte's time.
    const uint64_t ns = ns_per_byte();
    const sim_bus_burst_t bus = sim_cpu_bus_burst(uint32_t(count));
    size_t i = 1;
    for (; i <= count; i++) {
        const uint64_t at = std::min(bus.start_ns + i * bus.step_ns, bus.end_ns);
        if (busy_until >= at && ns >= bus.step_ns) break;
        busy_until = std::max(busy_until, at) + ns;
    }
    if (i <= count) busy_until += (count - i + 1) * ns;
    regs.DR.raw() = bytes[count - 1];
    bool heard = chips_hear();
    // A refused route is looked at (and counted as diagnosed) at every byte, as one by one.
    for (size_t i = 1; i < count && !heard; i++) chips_hear();
    if (heard) {
        for (auto& l : byte_listeners) l(bytes, count, clock_hz());
    }
    idle_at(busy_until);
}

void Octospi::init() {
    gate.cover(regs);
    // Reset routing: port 1 from OCTOSPI1, port 2 from OCTOSPI2, every signal enabled.
    manager.PCR[0].raw() = 0x03010111u;
    manager.PCR[1].raw() = 0x07050333u;
    manager_gate.cover(manager);
    regs.CR.on_write([](uint32_t, uint32_t written) { return written & ~OCTOSPI_CR_ABORT; });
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
    gpdma_port_takes_bursts(regs.DR, [this](const uint8_t* bytes, size_t count) { take_burst(bytes, count); });
    gpdma_request_level(LL_GPDMA1_REQUEST_OCTOSPI1,
                        [this] { return writing() && (regs.CR.raw() & OCTOSPI_CR_DMAEN); });
}

struct RowPort {
    SPI_TypeDef regs;
    std::vector<std::function<void(const uint8_t*, size_t)>> listeners;
    ClockGate gate{"SPI2", &RCC_TypeDef::APB1ENR1, &RCC_TypeDef::APB1RSTR1, RCC_APB1ENR1_SPI2EN};

    // The 595 takes 8-bit frames, most significant bit first, from a master.
    bool sending() {
        uint32_t running = SPI_CR1_SPE | SPI_CR1_CSTART;
        uint32_t cfg2 = regs.CFG2.raw();
        return (regs.CR1.raw() & running) == running && (cfg2 & SPI_CFG2_MASTER) &&
               field(regs.CFG1.raw(), SPI_CFG1_DSIZE) == 7 && !(cfg2 & SPI_CFG2_LSBFRST);
    }
    bool lines_routed() { return routed({Signal::Spi2Sck, Signal::Spi2Mosi}); }
    void take_writes(const uint32_t* values, const uint8_t* bytes, size_t count);

    void init() {
        regs.CFG1.raw() = 0x00070007u;
        regs.SR.raw() = SPI_SR_TXP | SPI_SR_TXC;
        gate.cover(regs);
        regs.SR.on_write([](uint32_t old, uint32_t) { return old; });
        regs.TXDR.on_write([this](uint32_t old, uint32_t written) {
            if (!sending()) return old;
            const uint8_t byte = uint8_t(written);
            if (lines_routed()) {
                for (auto& l : listeners) l(&byte, 1);
            }
            return written;
        });
        gpdma_add_port(regs.TXDR);
        gpdma_mark_repeatable(regs.TXDR);
    }
    std::array<uint64_t, 8> state_words() {
        return {gate.open(),     regs.CR1.raw(), regs.CR2.raw(), regs.CFG1.raw(),
                regs.CFG2.raw(), regs.IER.raw(), regs.SR.raw(),  regs.TXDR.raw()};
    }
};

// What `count` writes of TXDR one by one do inside an event, where nothing runs between them:
// each a bus access through the gate and the hook, the listeners hearing the bytes in one call.
void RowPort::take_writes(const uint32_t* values, const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    sim_cpu_bus_burst(uint32_t(count));
    if (!gate.open()) {
        for (size_t i = 0; i < count; i++) gate.pass();  // each write lost, as the gate says
        return;
    }
    if (!sending()) return;
    bool heard = lines_routed();
    // A refused route is looked at (and counted as diagnosed) at every write, as one by one.
    for (size_t i = 1; i < count && !heard; i++) lines_routed();
    if (heard) {
        for (auto& l : listeners) l(bytes, count);
    }
    regs.TXDR.raw() = values[count - 1];
}

// A full pass of the row scan that left the engine's registers as it found them and did
// nothing but read memory and write the row port: a later pass that finds the engine and
// that memory the same does exactly that again, whatever ran in between, so the row port
// takes its writes without the engine being replayed beat by beat.
struct ScanBase {
    bool valid = false;
    uint32_t span = 0;
    std::vector<uint64_t> engine;  // the trigger words it started from
    std::vector<std::pair<uintptr_t, uint32_t>> writes;  // all to the row port's TXDR
    std::vector<uint32_t> values;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uintptr_t, size_t>> memory_read;
    std::vector<uint8_t> memory;

    bool memory_holds() const;
};

bool ScanBase::memory_holds() const {
    const uint8_t* kept = memory.data();
    for (auto [address, count] : memory_read) {
        if (memcmp(reinterpret_cast<const void*>(address), kept, count) != 0) return false;
        kept += count;
    }
    return true;
}

// What the last pass left, so that the passes after it need not be replayed at all while they
// would only repeat it: it stood for the base (or was it), wrote the same row bytes as the
// pass before, raised, scheduled and diagnosed nothing and left the row port's registers as
// they were; since then nothing else ran and the memory it read holds the same bytes.
struct ScanRepeat {
    bool steady = false;
    uint64_t activity = 0;
    std::vector<std::pair<uintptr_t, uint32_t>> row_bytes;  // the last pass's
    ScanBase base;

    bool unchanged() const { return steady && sim_cpu_activity() == activity && base.memory_holds(); }
    std::vector<uint64_t> engine_now;  // scratch
    void keep(GpdmaRecord&& record, bool quiet, bool port_kept, uint32_t span, uintptr_t port);
    void stood_in(bool quiet);
};

// `quiet`: the pass raised, scheduled and diagnosed nothing and left the engine as it was;
// `port_kept`: nor did it change the row port's registers (the base does not need that: a
// pass standing in for it writes the row port as the engine would).
// The engine's trigger words are in `engine_now`, taken before the pass.
void ScanRepeat::keep(GpdmaRecord&& record, bool quiet, bool port_kept, uint32_t span, uintptr_t port) {
    const bool to_port = std::all_of(record.port_writes.begin(), record.port_writes.end(),
                                     [port](const auto& w) { return w.first == port; });
    const bool repeatable = quiet && !record.unrepeatable && to_port;
    steady = repeatable && port_kept && record.port_writes == row_bytes;
    row_bytes = std::move(record.port_writes);
    activity = sim_cpu_activity();
    // Any other pass leaves the base as it was: what a pass does depends on where it starts alone.
    if (!repeatable) return;
    base.valid = true;
    base.span = span;
    base.engine.swap(engine_now);
    base.writes = row_bytes;
    base.values.clear();
    base.bytes.clear();
    for (auto [address, value] : row_bytes) {
        base.values.push_back(value);
        base.bytes.push_back(uint8_t(value));
    }
    base.memory_read = std::move(record.memory_read);
    base.memory.clear();
    for (auto [address, count] : base.memory_read) {
        const auto* p = reinterpret_cast<const uint8_t*>(address);
        base.memory.insert(base.memory.end(), p, p + count);
    }
}

void ScanRepeat::stood_in(bool quiet) {
    steady = quiet && base.writes == row_bytes;
    if (!steady) row_bytes = base.writes;
    activity = sim_cpu_activity();
}

struct Timer {
    TIM_TypeDef regs;
    ClockGate gate;
    unsigned irq;
    uint64_t start_ns = 0;
    sim::EventId line_event = 0;
    sim::EventId cc1_event = 0;
    uint64_t pass_at = 0;  // the queued pass's last line and triggers
    uint32_t pass_span = 0;
    ScanRepeat repeat;
    RowPort* row_port = nullptr;  // the scan timer's: what its passes write to

    Timer(const char* name, ClockGate::RccReg enable, ClockGate::RccReg reset, uint32_t bit, unsigned line)
        : gate(name, enable, reset, bit, [this] { stop(); }), irq(line) {}
    bool counting() { return gate.open() && (regs.CR1.raw() & TIM_CR1_CEN); }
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
    void init();
    void schedule_lines(uint64_t at);
    void schedule_pass(uint64_t at, uint32_t span);
    void pass(uint64_t at, uint32_t span);
    void full_pass(uint32_t span);
    bool stand_in(uint32_t span);
    void arm_cc1();
};

// Each line starts with an update event, which the trigger output hands to the GPDMA's
// trigger input; the triggers of a row-DMA pass are taken in one event at the pass's last line.
void Timer::schedule_lines(uint64_t line_start) {
    uint32_t span = field(regs.CR2.raw(), TIM_CR2_MMS) == 2
                        ? gpdma_triggers_to_block_end(LL_GPDMA1_TRIGGER_TIM5_TRGO)
                        : 0;
    schedule_pass(line_start + (span ? span - 1 : 1000) * line_ns(), span);
}

// A pass that would only repeat the last one is a quiet event: the clock does not stop for it.
// One queued after anything else ran (the timer started again) is an ordinary one.
void Timer::schedule_pass(uint64_t at, uint32_t span) {
    // Only one pass is ever queued; what it needs stays here, so its callback holds no more
    // than the timer (and allocates nothing).
    pass_at = at;
    pass_span = span;
    auto run = [this] {
        line_event = 0;
        if (counting()) pass(pass_at, pass_span);
    };
    const bool repeats = repeat.steady && sim_cpu_activity() == repeat.activity;
    line_event = repeats ? sim::schedule_quiet_at(at, run) : sim::schedule_at(at, run);
}

void Timer::pass(uint64_t at, uint32_t span) {
    const uint64_t period = line_ns() * (span ? span : 1001);
    if (period == 0 || !repeat.unchanged()) {
        if (!stand_in(span)) full_pass(span);
        return schedule_lines(at + line_ns());
    }
    // Every pass due by now (and before the next ordinary event, which may change things)
    // repeats the last one: none is replayed.
    uint64_t now = sim::now_ns();
    uint64_t passes = (now - at) / period + 1;
    uint64_t next = sim_event_next_ns();
    if (next <= now) passes = std::max<uint64_t>(1, std::min(passes, (next - at + period - 1) / period));
    schedule_pass(at + passes * period, span);
}

// The pass's triggers, noting whether it changed anything a repeat would not leave as it is.
void Timer::full_pass(uint32_t span) {
    GpdmaModel& dma = mcu().gpdma;
    const auto engine = dma.state_words();
    dma.trigger_words(LL_GPDMA1_TRIGGER_TIM5_TRGO, repeat.engine_now);
    const auto port = row_port->state_words();
    const sim_cpu_counts_t counts = sim_cpu_counts();
    const uint64_t asked = diagnoses_asked();
    GpdmaRecord record;
    dma.record = &record;
    for (uint32_t i = 0; i < span; i++) gpdma_trigger(LL_GPDMA1_TRIGGER_TIM5_TRGO);
    dma.record = nullptr;
    const sim_cpu_counts_t after = sim_cpu_counts();
    const bool quiet = after.scheduled == counts.scheduled && after.raised == counts.raised &&
                       diagnoses_asked() == asked && dma.state_words() == engine;
    repeat.keep(std::move(record), quiet, row_port->state_words() == port, span,
                reinterpret_cast<uintptr_t>(&row_port->regs.TXDR));
}

// A pass that starts where the base started (what the engine's triggers work from, the memory
// it read, the number of triggers) would do what the base did: the row port takes the base's
// writes.
bool Timer::stand_in(uint32_t span) {
    const ScanBase& base = repeat.base;
    if (!base.valid || base.span != span) return false;
    mcu().gpdma.trigger_words(LL_GPDMA1_TRIGGER_TIM5_TRGO, repeat.engine_now);
    // The same registers: the memory is where the base read it.
    if (repeat.engine_now != base.engine || !base.memory_holds()) return false;
    const auto port = row_port->state_words();
    const sim_cpu_counts_t counts = sim_cpu_counts();
    const uint64_t asked = diagnoses_asked();
    row_port->take_writes(base.values.data(), base.bytes.data(), base.values.size());
    const sim_cpu_counts_t after = sim_cpu_counts();
    repeat.stood_in(after.scheduled == counts.scheduled && after.raised == counts.raised &&
                    diagnoses_asked() == asked && row_port->state_words() == port);
    return true;
}

// The channel 1 compare event of the next line that still has it ahead.
void Timer::arm_cc1() {
    if (cc1_event || !counting()) return;
    uint64_t line = line_ns();
    uint64_t offset = regs.CCR1.raw() * tick_ns();
    uint64_t elapsed = sim::now_ns() - start_ns;
    uint64_t n = elapsed / line;
    if (elapsed % line >= offset) n++;
    cc1_event = sim::schedule_at(start_ns + n * line + offset, [this] {
        cc1_event = 0;
        if (!counting()) return;
        regs.SR.raw() |= TIM_SR_CC1IF;
        if (regs.DIER.raw() & TIM_DIER_CC1IE) {
            gate.raise_irq(irq);
            arm_cc1();
        }
    });
}

void Timer::init() {
    regs.ARR.raw() = 0xFFFFFFFFu;
    gate.cover(regs);
    regs.EGR.on_write([this](uint32_t, uint32_t written) {
        if (written & TIM_EGR_UG) regs.SR.raw() |= TIM_SR_UIF;
        return 0u;
    });
    regs.SR.on_write([](uint32_t old, uint32_t written) { return old & written; });
    regs.CR1.on_write([this](uint32_t old, uint32_t written) {
        if ((written & TIM_CR1_CEN) && !(old & TIM_CR1_CEN)) {
            regs.CR1.raw() = written;
            start_ns = sim::now_ns();
            schedule_lines(start_ns);
        } else if (!(written & TIM_CR1_CEN)) {
            stop();
        }
        return written;
    });
    regs.DIER.on_write([this](uint32_t, uint32_t written) {
        regs.DIER.raw() = written;
        if (written & TIM_DIER_CC1IE) arm_cc1();
        return written;
    });
}

struct FrontModels {
    Octospi octospi;
    RowPort row_port;
    Timer tim5{"TIM5", &RCC_TypeDef::APB1ENR1, &RCC_TypeDef::APB1RSTR1, RCC_APB1ENR1_TIM5EN, unsigned(TIM5_IRQn)};
    Timer tim8{"TIM8", &RCC_TypeDef::APB2ENR, &RCC_TypeDef::APB2RSTR, RCC_APB2ENR_TIM8EN, 0};
    FrontModels() {
        octospi.init();
        row_port.init();
        tim5.row_port = &row_port;
        tim5.init();
        tim8.init();
        // The GCLK timer only ever starts from its trigger: its own counting is not modelled.
        tim8.regs.CR1.on_write([](uint32_t, uint32_t written) { return written; });
    }
};

FrontModels& front() {
    static FrontModels* m = new FrontModels;
    return *m;
}

}  // namespace

void octospi1_attach(std::function<void(const uint8_t*, size_t, uint64_t)> bytes, std::function<void()> idle) {
    front().octospi.byte_listeners.push_back(std::move(bytes));
    front().octospi.idle_listeners.push_back(std::move(idle));
}

void spi2_attach(std::function<void(const uint8_t*, size_t)> bytes) {
    front().row_port.listeners.push_back(std::move(bytes));
}

namespace {

constexpr uint32_t kPwm1 = 6, kPwm2 = 7;

// A PWM mode, or 0 for any other output mode (bit 3 of the mode field sits apart).
uint32_t pwm_mode(uint32_t ccmr, uint32_t mask, uint32_t high_bit) {
    uint32_t mode = field(ccmr, mask) | ((ccmr & high_bit) ? 8u : 0u);
    return mode == kPwm1 || mode == kPwm2 ? mode : 0;
}

// Timer clocks from TIM5's update to the rising edge of its channel 2 output (the row latch),
// or the whole line when that output has no rising edge inside it.
uint64_t clocks_to_latch(TIM_TypeDef& t) {
    uint64_t psc = uint64_t(t.PSC.raw()) + 1, arr = uint64_t(t.ARR.raw()), ccr = t.CCR2.raw();
    uint64_t line = psc * (arr + 1);
    uint32_t mode = pwm_mode(t.CCMR1.raw(), TIM_CCMR1_OC2M, 1u << 24);
    // Upcounting PWM 1 is active below the compare, PWM 2 from it; the pin follows the
    // reference, inverted by CC2P: the output rises at the compare when active means low.
    bool active_low = (t.CCER.raw() & TIM_CCER_CC2P) != 0;
    bool rises_at_compare = mode && ((mode == kPwm1) == active_low);
    if (rises_at_compare && ccr > 0 && ccr <= arr) return psc * ccr;
    return line;
}

}  // namespace

GclkBurst tim8_gclk_burst() {
    FrontModels& f = front();
    TIM_TypeDef& t = f.tim8.regs;
    TIM_TypeDef& scan = f.tim5.regs;
    bool triggered = f.tim8.gate.open() && (t.CR1.raw() & TIM_CR1_OPM) &&
                     (t.SMCR.raw() & TIM_SMCR_SMS) == TIM_SMCR_SMS_TRIGGER &&
                     (t.SMCR.raw() & TIM_SMCR_TS) == TIM_SMCR_TS_ITR8 && f.tim5.counting() &&
                     (scan.CR2.raw() & TIM_CR2_MMS) == TIM_TRGO_UPDATE;
    bool on_pin = (t.CCER.raw() & TIM_CCER_CC4NE) && (t.BDTR.raw() & TIM_BDTR_MOE) && pin_routes(Signal::Tim8Ch4n);
    uint64_t arr = t.ARR.raw(), ccr = t.CCR4.raw();
    bool pulsing = pwm_mode(t.CCMR2.raw(), TIM_CCMR2_OC4M, 1u << 24) && ccr > 0 && ccr <= arr;
    GclkBurst burst;
    if (!triggered || !on_pin || !pulsing) return burst;
    burst.pulses = (t.RCR.raw() & 0xFFFF) + 1;
    uint64_t period = (uint64_t(t.PSC.raw()) + 1) * (arr + 1);
    burst.in_line = uint32_t(std::min<uint64_t>(burst.pulses, clocks_to_latch(scan) / period));
    return burst;
}

bool tim5_latch_ready() {
    TIM_TypeDef& t = front().tim5.regs;
    return front().tim5.counting() && (t.CCER.raw() & TIM_CCER_CC2E) && pin_routes(Signal::Tim5Ch2);
}

}  // namespace sim::mcu

OCTOSPI_TypeDef* k31_octospi1(void) { return &sim::mcu::front().octospi.regs; }
OCTOSPIM_TypeDef* k31_octospim(void) { return &sim::mcu::front().octospi.manager; }
TIM_TypeDef* k31_tim5(void) { return &sim::mcu::front().tim5.regs; }
TIM_TypeDef* k31_tim8(void) { return &sim::mcu::front().tim8.regs; }
SPI_TypeDef* k31_spi2(void) { return &sim::mcu::front().row_port.regs; }
