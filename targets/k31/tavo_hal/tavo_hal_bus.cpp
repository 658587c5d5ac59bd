/*
 * Switches peripherals on, off and through reset by their clock-enable and reset bits. An
 * identifier yields a mask from the table and a register pair from its range, and the public calls
 * combine the two inside a critical section, because many peripherals share one register.
 * tavo_hal_bus_init_early has to run first: it puts the APB groups into the off-and-in-reset state
 * that tavo_hal_bus_enable checks for.
 */
#include "tavo_hal_bus.h"

#include <array>

#include <k31_mcu.h>

#include "tavo_crash.h"

namespace {

constexpr uint32_t bit(uint32_t n) {
    return 1U << n;
}

// Each peripheral's bit in its group's enable and reset registers, as the reference manual
// places it; 0 where this chip has none.
constexpr std::array<uint32_t, TavoHalBusMAX> tavo_hal_bus_masks = {
    // AHB1
    0, bit(0), bit(1), bit(2), bit(3), bit(8), bit(12), bit(16), bit(17), bit(18), bit(24),
    bit(28), bit(29), bit(30), bit(31),
    // AHB2, first register
    0, bit(0), bit(1), bit(2), bit(3), bit(4), bit(5), bit(6), bit(7), bit(8), bit(9), bit(10),
    bit(12), bit(14), bit(14), bit(15), bit(18), 0, bit(21), 0, bit(27), bit(28), bit(30),
    bit(31),
    // AHB3
    0, bit(0), bit(2), bit(5), bit(6), bit(9), bit(10), bit(12), bit(31),
    // AHB2, second register
    0, bit(0), bit(4), bit(8), bit(12), bit(31),
    // APB1, first register
    0xFFFFFFFFU, bit(0), bit(1), bit(2), bit(3), bit(4), bit(5), bit(11), bit(14), bit(17),
    bit(18), bit(19), bit(20), bit(21), bit(22), bit(24), bit(25),
    // APB1, second register
    0xFFFFFFFFU, bit(1), bit(5), bit(9), bit(23), bit(6), bit(7),
    // APB2
    0, bit(11), bit(12), bit(13), bit(14), bit(16), bit(17), bit(18), bit(21), bit(22),
    // APB3
    0xFFFFFFFFU, bit(1), bit(5), bit(6), bit(7), bit(11), bit(12), bit(13), bit(14), bit(15),
    bit(20), bit(21),
};

// Holds references to the hardware registers, so writing through a copy of this struct still
// changes the chip.
struct TavoHalBusRegisters {
    Reg32& enable;
    Reg32& reset;
    bool apb;
};

// The comparisons run in enum order and the first match wins. TavoHalBusUSART2 lies past
// TavoHalBusAPB1_GRP1 but before TavoHalBusAPB1_GRP2, so it gets APB1ENR1 and APB1RSTR1, and its
// mask is bit 17.
TavoHalBusRegisters tavo_hal_bus_registers(TavoHalBus bus) {
    RCC_TypeDef* rcc = RCC;
    if(bus < TavoHalBusAHB2_GRP1) return {rcc->AHB1ENR, rcc->AHB1RSTR, false};
    if(bus < TavoHalBusAHB3_GRP1) return {rcc->AHB2ENR1, rcc->AHB2RSTR1, false};
    if(bus < TavoHalBusAHB2_GRP2) return {rcc->AHB3ENR, rcc->AHB3RSTR, false};
    if(bus < TavoHalBusAPB1_GRP1) return {rcc->AHB2ENR2, rcc->AHB2RSTR2, false};
    if(bus < TavoHalBusAPB1_GRP2) return {rcc->APB1ENR1, rcc->APB1RSTR1, true};
    if(bus < TavoHalBusAPB2_GRP1) return {rcc->APB1ENR2, rcc->APB1RSTR2, true};
    if(bus < TavoHalBusAPB3_GRP1) return {rcc->APB2ENR, rcc->APB2RSTR, true};
    return {rcc->APB3ENR, rcc->APB3RSTR, true};
}

// APB peripherals are either off and held in reset, or on and out of reset.
void tavo_hal_bus_check_running(const TavoHalBusRegisters& regs, uint32_t mask) {
    if(!regs.apb) return;
    tavo_check((regs.enable.read() & mask) == mask);
    tavo_check((regs.reset.read() & mask) == 0);
}

// The range check guards the table access. A mask of 0, as for TavoHalBusPKA, makes the callers
// return without touching a register.
uint32_t tavo_hal_bus_mask(TavoHalBus bus) {
    tavo_check(bus < TavoHalBusMAX);
    return tavo_hal_bus_masks[bus];
}

constexpr TavoHalBus tavo_hal_bus_apb_groups[] = {
    TavoHalBusAPB1_GRP1, TavoHalBusAPB1_GRP2, TavoHalBusAPB2_GRP1, TavoHalBusAPB3_GRP1};

} // namespace

void tavo_hal_bus_init_early(void) {
    TavoCriticalGuard guard;
    for(TavoHalBus group : tavo_hal_bus_apb_groups) {
        TavoHalBusRegisters regs = tavo_hal_bus_registers(group);
        // Reset is asserted before the clocks stop, so no peripheral is left frozen in the middle
        // of its work.
        regs.reset = 0xFFFFFFFFU;
        regs.enable = 0;
    }
}

void tavo_hal_bus_deinit_early(void) {
    TavoCriticalGuard guard;
    for(TavoHalBus group : tavo_hal_bus_apb_groups) {
        TavoHalBusRegisters regs = tavo_hal_bus_registers(group);
        // The reverse order of the early init: clocks run first, and the read-back makes sure the
        // write has arrived before the resets are released.
        regs.enable = 0xFFFFFFFFU;
        (void)regs.enable.read();
        regs.reset = 0;
    }
}

void tavo_hal_bus_enable(TavoHalBus bus) {
    const uint32_t mask = tavo_hal_bus_mask(bus);
    if(mask == 0) return;
    TavoCriticalGuard guard;
    TavoHalBusRegisters regs = tavo_hal_bus_registers(bus);
    if(regs.apb) {
        // Enabling an APB peripheral twice is fatal, so each one needs a single owner that pairs
        // enable with disable.
        tavo_check((regs.enable.read() & mask) == 0);
        tavo_check((regs.reset.read() & mask) == mask);
    }
    regs.enable |= mask;
    (void)regs.enable.read();
    regs.reset &= ~mask;
}

void tavo_hal_bus_reset(TavoHalBus bus) {
    const uint32_t mask = tavo_hal_bus_mask(bus);
    if(mask == 0) return;
    TavoCriticalGuard guard;
    TavoHalBusRegisters regs = tavo_hal_bus_registers(bus);
    tavo_hal_bus_check_running(regs, mask);
    // Pulses the reset while the clock keeps running; the peripheral's registers return to their
    // defaults and its driver must configure it again.
    regs.reset |= mask;
    regs.reset &= ~mask;
}

void tavo_hal_bus_disable(TavoHalBus bus) {
    const uint32_t mask = tavo_hal_bus_mask(bus);
    if(mask == 0) return;
    TavoCriticalGuard guard;
    TavoHalBusRegisters regs = tavo_hal_bus_registers(bus);
    tavo_hal_bus_check_running(regs, mask);
    // Reset stays asserted after the clock is cut, which is the state the next tavo_hal_bus_enable
    // expects of an APB peripheral.
    regs.reset |= mask;
    regs.enable &= ~mask;
}
