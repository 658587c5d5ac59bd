// EXTI lines 0-15: edge detectors on the input levels of the port each line selects, pending
// flags, masks and the sixteen vectors (NVIC 11-26). Events (EMR) have no consumer here.
#include "pins_model.hpp"

namespace sim::mcu {

// Turns level changes on port pins into interrupts: exti_edges keeps those of the routed port and
// selected edge and latches their pending flags, then exti_raise passes on the lines unmasked in
// IMR1. Flags latch even while a line is masked, so unmasking it later raises what is already
// pending.
void PinsModel::init_exti() {
    auto w1c = [](uint32_t old, uint32_t written) { return old & ~written; };
    exti.RPR1.on_write(w1c);
    exti.FPR1.on_write(w1c);
    exti.IMR1.on_write([this](uint32_t old, uint32_t written) {
        // The new mask must be stored before the call, because exti_raise filters by IMR1 and
        // would drop the lines just unmasked.
        exti.IMR1.raw() = written;
        exti_raise(written & ~old & (exti.RPR1.raw() | exti.FPR1.raw()));
        return written;
    });
    exti.SWIER1.on_write([this](uint32_t, uint32_t written) {
        exti.RPR1.raw() |= written & 0xFFFFu;
        exti_raise(written & 0xFFFFu);
        return 0u;
    });
}

void PinsModel::exti_edges(uint32_t port, uint32_t before, uint32_t after) {
    uint32_t changed = before ^ after;
    uint32_t raised = 0;
    for (uint32_t line = 0; changed; line++, changed >>= 1) {
        if (!(changed & 1u)) continue;
        uint32_t routed = (exti.EXTICR[line / 4].raw() >> EXTI_EXTICR_LINE_Pos(line)) & 0xFFu;
        if (routed != port) continue;
        uint32_t bit = 1u << line;
        if ((after & bit) && (exti.RTSR1.raw() & bit)) {
            exti.RPR1.raw() |= bit;
            raised |= bit;
        }
        if (!(after & bit) && (exti.FTSR1.raw() & bit)) {
            exti.FPR1.raw() |= bit;
            raised |= bit;
        }
    }
    exti_raise(raised);
}

void PinsModel::exti_raise(uint32_t lines) {
    lines &= exti.IMR1.raw() & 0xFFFFu;
    for (uint32_t line = 0; lines; line++, lines >>= 1) {
        if (lines & 1u) sim::raise_irq(unsigned(EXTI_IRQn(line)));
    }
}

}  // namespace sim::mcu

EXTI_TypeDef* k31_exti(void) { return &sim::mcu::pins().exti; }
