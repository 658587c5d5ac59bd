// The random number generator: words of host entropy (or of a seeded generator, see
// rng_set_seed), one per conditioning round after the generator is enabled. Inert while its
// clock (AHB2ENR1 RNGEN) is off or its reset held: writes are dropped and DR reads 0.
#include <sys/random.h>

#include "k31_rng.h"
#include "models.hpp"
#include "sim/mcu/mcu.hpp"

namespace sim::mcu {
namespace {

constexpr uint64_t kFirstWordNs = 20 * kNsPerUs;  // start-up and the first conditioning round
constexpr uint64_t kNextWordNs = 1 * kNsPerUs;

struct RngModel {
    RNG_TypeDef regs;
    EventId pending = 0;

    RngModel();
    bool clocked() {
        return (RCC->AHB2ENR1.raw() & RCC_AHB2ENR1_RNGEN) && !(RCC->AHB2RSTR1.raw() & RCC_AHB2ENR1_RNGEN);
    }
    bool running() { return clocked() && (regs.CR.raw() & RNG_CR_RNGEN) && !(regs.CR.raw() & RNG_CR_CONDRST); }
    void reset();
    void produce_in(uint64_t delay_ns);
};

RngModel& model() {
    static RngModel* m = new RngModel;
    return *m;
}

// SplitMix64's steps: any seed gives a full-period sequence of well-mixed words.
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::optional<uint64_t>& seeded_state() {
    static std::optional<uint64_t> state;
    return state;
}

uint32_t entropy_word() {
    if (std::optional<uint64_t>& state = seeded_state()) return uint32_t(mix(*state += kGolden) >> 32);
    uint32_t word = 0;
    while (getrandom(&word, sizeof(word), 0) != static_cast<ssize_t>(sizeof(word))) {
    }
    return word;
}

void RngModel::reset() {
    if (pending != 0) cancel(pending);
    pending = 0;
    regs.CR.raw() = 0x00871F00u;  // the reset value of the configuration fields
    regs.SR.raw() = 0;
    regs.DR.raw() = 0;
    regs.NSCR.raw() = 0;
    regs.HTCR.raw() = 0x000072ACu;
}

void RngModel::produce_in(uint64_t delay_ns) {
    if (pending != 0) return;
    pending = schedule_in(delay_ns, [this] {
        pending = 0;
        if (!running()) return;
        regs.DR.raw() = entropy_word();
        regs.SR.raw() |= RNG_SR_DRDY;
    });
}

RngModel::RngModel() {
    reset();
    rcc_watch_reset(RCC->AHB2RSTR1, RCC_AHB2ENR1_RNGEN, [this] { reset(); });
    regs.CR.on_write([this](uint32_t old, uint32_t written) {
        if (!clocked()) return old;
        regs.CR.raw() = written;
        if (!running()) {
            regs.SR.raw() &= ~RNG_SR_DRDY;
            if (pending != 0) cancel(pending), pending = 0;
        } else if (!(regs.SR.raw() & RNG_SR_DRDY)) {
            produce_in(kFirstWordNs);
        }
        return written;
    });
    regs.SR.on_read([this](uint32_t& value) -> uint32_t {
        if (!clocked()) return 0;
        settle_if(running() && !(value & RNG_SR_DRDY) && pending != 0);
        return value;
    });
    regs.SR.on_write([this](uint32_t old, uint32_t written) {
        if (!clocked()) return old;
        return old & ~(~written & (RNG_SR_CEIS | RNG_SR_SEIS));  // write 0 to clear
    });
    regs.DR.on_read([this](uint32_t& value) -> uint32_t {
        if (!clocked() || !(regs.SR.raw() & RNG_SR_DRDY)) return 0;
        regs.SR.raw() &= ~RNG_SR_DRDY;
        produce_in(kNextWordNs);
        return value;
    });
    regs.DR.on_write([](uint32_t old, uint32_t) { return old; });
    for (Reg32* r : {&regs.NSCR, &regs.HTCR}) {
        r->on_write([this](uint32_t old, uint32_t written) { return clocked() ? written : old; });
    }
}

}  // namespace

void rng_set_seed(std::optional<uint64_t> seed, unsigned boot) {
    seeded_state() = seed ? std::optional<uint64_t>(mix(*seed ^ mix(uint64_t(boot) * kGolden))) : std::nullopt;
}

}  // namespace sim::mcu

RNG_TypeDef* k31_rng(void) { return &sim::mcu::model().regs; }
