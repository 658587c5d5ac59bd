// RCC: oscillators and PLLs that become ready some time after they are switched on, the system
// clock switch with its status, prescalers, bus enables and resets, clock security. The
// selected clock after the AHB prescaler is the core clock of sim/cpu (SysTick, cycle counter).
#include "models.hpp"
#include "sim/mcu/strict.hpp"

#include <algorithm>
#include <cstdio>

namespace sim::mcu {
namespace {

constexpr uint32_t kHseHz = 16000000;  // the board's crystal
constexpr uint32_t kHsiHz = 16000000;
constexpr uint32_t kMsiRangeHz[16] = {48000000, 24000000, 16000000, 12000000, 4000000, 2000000,
                                      1330000,  1000000,  3072000,  1536000,  1024000, 768000,
                                      400000,   200000,   133000,   100000};

// Start-up times of the oscillators (shorter than a crystal's worst case, long enough that a
// wait for them is a real wait).
constexpr uint64_t kMsiStartNs = 5 * sim::kNsPerUs;
constexpr uint64_t kHsiStartNs = 4 * sim::kNsPerUs;
constexpr uint64_t kHseStartNs = 1 * sim::kNsPerMs;
constexpr uint64_t kLseStartNs = 50 * sim::kNsPerMs;
constexpr uint64_t kPllLockNs = 40 * sim::kNsPerUs;

constexpr uint32_t kCrReady = RCC_CR_MSISRDY | RCC_CR_MSIKRDY | RCC_CR_HSIRDY | RCC_CR_HSI48RDY |
                              RCC_CR_HSERDY | RCC_CR_PLL1RDY | RCC_CR_PLL2RDY | RCC_CR_PLL3RDY;
constexpr uint32_t kBdcrReady = RCC_BDCR_LSERDY | RCC_BDCR_LSESYSRDY | RCC_BDCR_LSECSSD;

struct Osc {
    uint32_t on;
    uint32_t ready;
    uint64_t start_ns;
};
constexpr Osc kCrOscillators[] = {
    {RCC_CR_MSISON, RCC_CR_MSISRDY, kMsiStartNs}, {RCC_CR_MSIKON, RCC_CR_MSIKRDY, kMsiStartNs},
    {RCC_CR_HSION, RCC_CR_HSIRDY, kHsiStartNs},   {RCC_CR_HSI48ON, RCC_CR_HSI48RDY, kHsiStartNs},
    {RCC_CR_HSEON, RCC_CR_HSERDY, kHseStartNs},   {RCC_CR_PLL1ON, RCC_CR_PLL1RDY, kPllLockNs},
    {RCC_CR_PLL2ON, RCC_CR_PLL2RDY, kPllLockNs},  {RCC_CR_PLL3ON, RCC_CR_PLL3RDY, kPllLockNs},
};

uint32_t hpre_div(uint32_t hpre) { return hpre < 8 ? 1u : 2u << (hpre - 8); }

// What each voltage range allows (PWR VOSR VOS 0 = range 4 .. 3 = range 1): the highest HCLK,
// and the highest HCLK for each number of flash wait states.
struct VoltageRange {
    const char* name;
    uint32_t max_hz;
    uint32_t per_wait_state_hz[5];
};
constexpr VoltageRange kRanges[4] = {
    {"range 4", 25000000, {12000000, 25000000, 0, 0, 0}},
    {"range 3", 55000000, {24000000, 48000000, 55000000, 0, 0}},
    {"range 2", 110000000, {30000000, 60000000, 90000000, 110000000, 0}},
    {"range 1", 160000000, {32000000, 64000000, 96000000, 128000000, 160000000}},
};
// Above this system clock ranges 1 and 2 need the EPOD booster on and ready.
constexpr uint32_t kBoostAboveHz = 55000000;

}  // namespace

uint32_t RccModel::msis_hz() {
    uint32_t icscr1 = regs.ICSCR1.raw();
    uint32_t range = (icscr1 & RCC_ICSCR1_MSIRGSEL)
                         ? (icscr1 & RCC_ICSCR1_MSISRANGE) >> RCC_ICSCR1_MSISRANGE_Pos
                         : 4u;  // the range after reset: 4 MHz
    return kMsiRangeHz[range];
}

uint32_t RccModel::pll1_vco_hz() {
    uint32_t cfg = regs.PLL1CFGR.raw();
    uint32_t div = regs.PLL1DIVR.raw();
    uint32_t in;
    switch ((cfg & RCC_PLL1CFGR_PLL1SRC) >> RCC_PLL1CFGR_PLL1SRC_Pos) {
    case RCC_PLL1CFGR_PLL1SRC_MSIS: in = msis_hz(); break;
    case RCC_PLL1CFGR_PLL1SRC_HSI16: in = kHsiHz; break;
    case RCC_PLL1CFGR_PLL1SRC_HSE: in = kHseHz; break;
    default: return 0;
    }
    uint64_t m = ((cfg & RCC_PLL1CFGR_PLL1M) >> RCC_PLL1CFGR_PLL1M_Pos) + 1;
    uint64_t n = ((div & RCC_PLL1DIVR_PLL1N) >> RCC_PLL1DIVR_PLL1N_Pos) + 1;
    return uint32_t(in * n / m);
}

uint32_t RccModel::pll1_r_hz() {
    uint32_t r = ((regs.PLL1DIVR.raw() & RCC_PLL1DIVR_PLL1R) >> RCC_PLL1DIVR_PLL1R_Pos) + 1;
    return pll1_vco_hz() / r;
}

// One output of PLL1 (P, Q or R: the divider's position and the output's enable), 0 unless the
// PLL is locked and the output enabled.
uint32_t RccModel::pll1_output_hz(uint32_t div_pos, uint32_t enable) {
    if (!(regs.CR.raw() & RCC_CR_PLL1RDY) || !(regs.PLL1CFGR.raw() & enable)) return 0;
    return pll1_vco_hz() / (((regs.PLL1DIVR.raw() >> div_pos) & 0x7Fu) + 1);
}

uint32_t RccModel::msik_hz() {
    uint32_t icscr1 = regs.ICSCR1.raw();
    uint32_t range = (icscr1 & RCC_ICSCR1_MSIRGSEL)
                         ? (icscr1 & RCC_ICSCR1_MSIKRANGE) >> RCC_ICSCR1_MSIKRANGE_Pos
                         : 4u;
    return (regs.CR.raw() & RCC_CR_MSIKRDY) ? kMsiRangeHz[range] : 0;
}

// SDMMCSEL: PLL1 P, or the 48 MHz clock ICLKSEL picks (HSI48, PLL2 Q, PLL1 Q, MSIK; PLL2 is
// not modelled and gives none).
uint32_t RccModel::sdmmc_kernel_hz() {
    if (regs.CCIPR2.raw() & RCC_CCIPR2_SDMMCSEL) return pll1_output_hz(RCC_PLL1DIVR_PLL1P_Pos, RCC_PLL1CFGR_PLL1PEN);
    switch ((regs.CCIPR1.raw() & RCC_CCIPR1_ICLKSEL) >> RCC_CCIPR1_ICLKSEL_Pos) {
    case 0: return (regs.CR.raw() & RCC_CR_HSI48RDY) ? 48000000u : 0u;
    case 2: return pll1_output_hz(RCC_PLL1DIVR_PLL1Q_Pos, RCC_PLL1CFGR_PLL1QEN);
    case 3: return msik_hz();
    default: return 0;
    }
}

uint32_t RccModel::source_hz(uint32_t sw) {
    switch (sw) {
    case RCC_CFGR1_SW_MSIS: return msis_hz();
    case RCC_CFGR1_SW_HSI16: return kHsiHz;
    case RCC_CFGR1_SW_HSE: return kHseHz;
    default: return pll1_r_hz();
    }
}

// Models ask for the system clock at every byte they time: it is kept, and worked out again
// only when a register it follows (CFGR1 SWS, ICSCR1, PLL1CFGR, PLL1DIVR) changes.
void RccModel::sysclk_changed() {
    sysclk = source_hz((regs.CFGR1.raw() & RCC_CFGR1_SWS) >> RCC_CFGR1_SWS_Pos);
}

void RccModel::update_clock() {
    uint32_t hz = sysclk_hz() / hpre_div((regs.CFGR2.raw() & RCC_CFGR2_HPRE) >> RCC_CFGR2_HPRE_Pos);
    if (hz != core_hz && hz != 0) {
        core_hz = hz;
        sim_cpu_set_core_clock_hz(hz);
    }
    check_clock_limits();
}

// The core runs from flash: a clock faster than the voltage range, the flash wait states or the
// booster allow makes instruction fetches fail, a hard fault.
void RccModel::check_clock_limits() {
    const uint32_t vosr = mcu().pwr.regs.VOSR.raw();
    const VoltageRange& range = kRanges[(vosr & PWR_VOSR_VOS) >> PWR_VOSR_VOS_Pos];
    const uint32_t latency = mcu().flash.regs.ACR.raw() & FLASH_ACR_LATENCY;
    const uint32_t hclk = core_hz;
    uint32_t ws_limit = 0;  // more wait states than a range lists are always enough
    for (uint32_t ws = 0; ws < 5 && ws <= latency; ws++) ws_limit = std::max(ws_limit, range.per_wait_state_hz[ws]);
    char why[160] = "";
    if (hclk > range.max_hz) {
        snprintf(why, sizeof why, "HCLK %u Hz above the %u Hz of voltage %s", unsigned(hclk),
                 unsigned(range.max_hz), range.name);
    } else if (hclk > ws_limit) {
        snprintf(why, sizeof why, "HCLK %u Hz needs more than %u flash wait states in voltage %s",
                 unsigned(hclk), unsigned(latency), range.name);
    } else if (range.max_hz > kRanges[1].max_hz && sysclk_hz() > kBoostAboveHz &&
               !(vosr & PWR_VOSR_BOOSTRDY)) {
        snprintf(why, sizeof why, "system clock %u Hz above %u Hz without the EPOD booster ready",
                 unsigned(sysclk_hz()), unsigned(kBoostAboveHz));
    }
    if (why[0]) core_clock_fault(why);
}

// The switch completes once the requested source runs.
void RccModel::try_switch() {
    uint32_t cfgr1 = regs.CFGR1.raw();
    uint32_t sw = (cfgr1 & RCC_CFGR1_SW) >> RCC_CFGR1_SW_Pos;
    static constexpr uint32_t kReady[] = {RCC_CR_MSISRDY, RCC_CR_HSIRDY, RCC_CR_HSERDY,
                                          RCC_CR_PLL1RDY};
    if (!(regs.CR.raw() & kReady[sw])) return;
    regs.CFGR1.raw() = (cfgr1 & ~RCC_CFGR1_SWS) | (sw << RCC_CFGR1_SWS_Pos);
    sysclk_changed();
    update_clock();
}

bool RccModel::pll1_source_ready() {
    uint32_t src = (regs.PLL1CFGR.raw() & RCC_PLL1CFGR_PLL1SRC) >> RCC_PLL1CFGR_PLL1SRC_Pos;
    static constexpr uint32_t kSrcReady[] = {0, RCC_CR_MSISRDY, RCC_CR_HSIRDY, RCC_CR_HSERDY};
    return src != 0 && (regs.CR.raw() & kSrcReady[src]);
}

void RccModel::start(uint32_t on_bit, uint32_t ready_bit, uint64_t delay_ns) {
    if (on_bit == RCC_CR_HSEON && !hse_present) return;
    sim::schedule_in(delay_ns, [this, on_bit, ready_bit] {
        uint32_t cr = regs.CR.raw();
        if (!(cr & on_bit)) return;
        // A PLL locks only on a running input.
        if (on_bit == RCC_CR_PLL1ON && !pll1_source_ready()) return;
        regs.CR.raw() = cr | ready_bit;
        try_switch();
    });
}

void RccModel::init() {
    regs.CR.raw() = RCC_CR_MSISON | RCC_CR_MSISRDY | RCC_CR_MSIKON | RCC_CR_MSIKRDY;
    regs.ICSCR1.raw() = (4u << RCC_ICSCR1_MSISRANGE_Pos) | (4u << RCC_ICSCR1_MSIKRANGE_Pos);
    regs.ICSCR2.raw() = 0x00084210u;
    regs.ICSCR3.raw() = 0x00100000u;
    regs.PLL1DIVR.raw() = regs.PLL2DIVR.raw() = regs.PLL3DIVR.raw() = 0x01010280u;
    regs.AHB1ENR.raw() = 0xC0000100u;  // flash, DCACHE1, SRAM1
    regs.AHB2ENR1.raw() = 0xC0000000u; // SRAM2, SRAM3
    regs.AHB3ENR.raw() = 0x80000000u;  // SRAM4
    regs.CSR.raw() = 0x0C000000u;      // pin and brown-out reset flags

    regs.CR.on_write([this](uint32_t old, uint32_t written) {
        uint32_t now = (written & ~kCrReady) | (old & kCrReady);
        for (const Osc& o : kCrOscillators) {
            if ((now & o.on) && !(old & o.on)) start(o.on, o.ready, o.start_ns);
            if (!(now & o.on)) now &= ~o.ready;
        }
        return now;
    });
    regs.CR.on_read([this](uint32_t& v) {
        bool settling = false;
        for (const Osc& o : kCrOscillators) settling |= (v & o.on) && !(v & o.ready);
        settle_if(settling);
        return v;
    });
    regs.CFGR1.on_write([this](uint32_t old, uint32_t written) {
        regs.CFGR1.raw() = (written & ~RCC_CFGR1_SWS) | (old & RCC_CFGR1_SWS);
        try_switch();
        return regs.CFGR1.raw();
    });
    regs.CFGR1.on_read([](uint32_t& v) {
        settle_if(((v & RCC_CFGR1_SW) >> RCC_CFGR1_SW_Pos) != ((v & RCC_CFGR1_SWS) >> RCC_CFGR1_SWS_Pos));
        return v;
    });
    regs.CFGR2.on_write([this](uint32_t, uint32_t written) {
        regs.CFGR2.raw() = written;
        update_clock();
        return written;
    });
    for (Reg32* r : {&regs.ICSCR1, &regs.PLL1CFGR, &regs.PLL1DIVR}) {
        r->on_write([this, r](uint32_t, uint32_t written) {
            r->raw() = written;
            sysclk_changed();
            return written;
        });
    }
    regs.CICR.on_write([this](uint32_t, uint32_t written) {
        regs.CIFR.raw() &= ~written;
        return 0u;
    });
    regs.BDCR.on_write([this](uint32_t old, uint32_t written) {
        if (!mcu().pwr.backup_writable()) return old;  // backup domain write-protected
        uint32_t now = (written & ~kBdcrReady) | (old & kBdcrReady);
        if ((now & RCC_BDCR_LSEON) && !(old & RCC_BDCR_LSEON) && lse_present) {
            sim::schedule_in(kLseStartNs, [this] {
                uint32_t v = regs.BDCR.raw();
                if (!(v & RCC_BDCR_LSEON)) return;
                v |= RCC_BDCR_LSERDY;
                if (v & RCC_BDCR_LSESYSEN) v |= RCC_BDCR_LSESYSRDY;
                regs.BDCR.raw() = v;
            });
        }
        if (!(now & RCC_BDCR_LSEON)) now &= ~(RCC_BDCR_LSERDY | RCC_BDCR_LSESYSRDY);
        if ((now & RCC_BDCR_LSESYSEN) && (now & RCC_BDCR_LSERDY)) now |= RCC_BDCR_LSESYSRDY;
        if (!(now & RCC_BDCR_LSESYSEN)) now &= ~RCC_BDCR_LSESYSRDY;
        if (!(now & RCC_BDCR_LSECSSON)) now &= ~RCC_BDCR_LSECSSD;
        return now;
    });
    regs.BDCR.on_read([](uint32_t& v) {
        settle_if(((v & RCC_BDCR_LSEON) && !(v & RCC_BDCR_LSERDY)) ||
                  ((v & RCC_BDCR_LSESYSEN) && !(v & RCC_BDCR_LSESYSRDY) && (v & RCC_BDCR_LSERDY)));
        return v;
    });
    // Each change of an enable or reset register is stored before the gates hear of it.
    regs.AHB1ENR.on_write([this](uint32_t, uint32_t written) {
        regs.AHB1ENR.raw() = written;
        clock_gates_changed();
        mcu().memory.update_backup_access();  // BKPSRAMEN
        return written;
    });
    for (Reg32* r : {&regs.AHB2ENR1, &regs.AHB2ENR2, &regs.AHB3ENR, &regs.APB1ENR1, &regs.APB1ENR2,
                     &regs.APB2ENR, &regs.APB3ENR}) {
        r->on_write([r](uint32_t, uint32_t written) {
            r->raw() = written;
            clock_gates_changed();
            return written;
        });
    }
    for (Reg32* r : {&regs.AHB1RSTR, &regs.AHB2RSTR1, &regs.AHB2RSTR2, &regs.AHB3RSTR,
                     &regs.APB1RSTR1, &regs.APB1RSTR2, &regs.APB2RSTR, &regs.APB3RSTR}) {
        r->on_write([this, r](uint32_t old, uint32_t written) {
            uint32_t asserted = written & ~old;
            for (auto& w : watches) {
                if (w.reg == r && (asserted & w.mask)) w.on_reset();
            }
            r->raw() = written;
            clock_gates_changed();
            return written;
        });
    }
    clock_gates_changed();
    core_hz = 0;
    sysclk_changed();
    update_clock();
}

void rcc_set_present(Oscillator osc, bool present) {
    (osc == Oscillator::HSE ? mcu().rcc.hse_present : mcu().rcc.lse_present) = present;
}

void rcc_watch_reset(Reg32& reset_register, uint32_t mask, std::function<void()> on_reset) {
    mcu().rcc.watches.push_back({&reset_register, mask, std::move(on_reset)});
}

uint32_t rcc_sysclk_hz() { return mcu().rcc.sysclk_hz(); }
uint32_t rcc_hclk_hz() { return mcu().rcc.core_hz; }
uint32_t rcc_sdmmc_kernel_hz() { return mcu().rcc.sdmmc_kernel_hz(); }

void core_clock_fault(const std::string& why) {
    diagnose_once("flash fetch fails: " + why + ": hard fault");
    SCB_Type& scb = mcu().core.scb;
    scb.CFSR.raw() |= SCB_CFSR_IBUSERR_Msk;
    const bool bus_fault = scb.SHCSR.raw() & SCB_SHCSR_BUSFAULTENA_Msk;
    if (!bus_fault) scb.HFSR.raw() |= SCB_HFSR_FORCED_Msk;
    const int exc = bus_fault ? kExcBusFault : kExcHardFault;
    sim::schedule_in(0, [exc] {
        auto vector = exception_vector(exc);
        if (!vector) {
            fprintf(stderr, "sim/mcu: hard fault without a vector\n");
            sim_cpu_halt(3);
        }
        sim_cpu_system_exception(exc, vector);
    });
}

void rcc_inject_hse_css() {
    mcu().rcc.regs.CIFR.raw() |= RCC_CIFR_HSECSSF;
    sim::schedule_in(0, [] {
        if (auto nmi = exception_vector(kExcNmi)) sim_cpu_system_exception(SIM_EXC_NMI, nmi);
    });
}

void rcc_inject_lse_css(bool lse_dead) {
    Reg32& bdcr = mcu().rcc.regs.BDCR;
    bdcr.raw() |= RCC_BDCR_LSECSSD;
    if (lse_dead) bdcr.raw() &= ~(RCC_BDCR_LSERDY | RCC_BDCR_LSESYSRDY);
    sim::raise_irq(TAMP_IRQn);
}

}  // namespace sim::mcu

RCC_TypeDef* k31_rcc(void) { return &sim::mcu::mcu().rcc.regs; }
