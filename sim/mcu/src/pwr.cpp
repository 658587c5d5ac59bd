// PWR (voltage scaling, backup-domain access), DBGMCU, ICACHE and SYSCFG.
#include "models.hpp"

namespace sim::mcu {
namespace {

constexpr uint64_t kVosSettleNs = 20 * sim::kNsPerUs;
constexpr uint64_t kBoostSettleNs = 10 * sim::kNsPerUs;

}  // namespace

void PwrModel::init() {
    regs.VOSR.raw() = PWR_VOSR_VOSRDY;  // range 4, settled
    regs.VOSR.on_write([this](uint32_t old, uint32_t written) {
        uint32_t ready = PWR_VOSR_VOSRDY | PWR_VOSR_BOOSTRDY;
        uint32_t now = (written & ~ready) | (old & ready);
        if ((now ^ old) & PWR_VOSR_VOS) {
            now &= ~PWR_VOSR_VOSRDY;
            sim::schedule_in(kVosSettleNs, [this] { regs.VOSR.raw() |= PWR_VOSR_VOSRDY; });
        }
        // The booster's clock is PLL1's input (through PLL1MBOOST): without it it never gets ready.
        if ((now & PWR_VOSR_BOOSTEN) && !(old & PWR_VOSR_BOOSTEN)) {
            sim::schedule_in(kBoostSettleNs, [this] {
                if ((regs.VOSR.raw() & PWR_VOSR_BOOSTEN) && mcu().rcc.pll1_source_ready()) {
                    regs.VOSR.raw() |= PWR_VOSR_BOOSTRDY;
                }
            });
        }
        if (!(now & PWR_VOSR_BOOSTEN)) now &= ~PWR_VOSR_BOOSTRDY;
        regs.VOSR.raw() = now;
        mcu().rcc.check_clock_limits();  // a lower range or the booster off while running fast
        return now;
    });
    regs.VOSR.on_read([](uint32_t& v) {
        settle_if(!(v & PWR_VOSR_VOSRDY) ||
                  ((v & PWR_VOSR_BOOSTEN) && !(v & PWR_VOSR_BOOSTRDY)));
        return v;
    });
    regs.DBPR.on_write([this](uint32_t, uint32_t written) {
        regs.DBPR.raw() = written & PWR_DBPR_DBP;
        mcu().memory.update_backup_access();
        return written & PWR_DBPR_DBP;
    });

    dbgmcu.IDCODE.raw() = 0x10006481u;

    icache.CR.on_write([this](uint32_t, uint32_t written) {
        // Invalidation has nothing to wait for: done at once.
        if (written & ICACHE_CR_CACHEINV) icache.SR.raw() |= ICACHE_SR_BSYENDF;
        return written & ~ICACHE_CR_CACHEINV;
    });
    icache.FCR.on_write([this](uint32_t, uint32_t written) {
        icache.SR.raw() &= ~(written & ICACHE_FCR_CBSYENDF);
        return 0u;
    });
    syscfg.FPUIMR.raw() = 0x1Fu;
    gate.cover(regs);
    syscfg_gate.cover(syscfg);
}

}  // namespace sim::mcu

PWR_TypeDef* k31_pwr(void) { return &sim::mcu::mcu().pwr.regs; }
DBGMCU_TypeDef* k31_dbgmcu(void) { return &sim::mcu::mcu().pwr.dbgmcu; }
ICACHE_TypeDef* k31_icache(void) { return &sim::mcu::mcu().pwr.icache; }
SYSCFG_TypeDef* k31_syscfg(void) { return &sim::mcu::mcu().pwr.syscfg; }
