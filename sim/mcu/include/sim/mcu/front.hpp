// The model side of the front matrix's peripherals: what the LED drivers and the row shift
// register on the board hear. Host code; runs on the core.
#pragma once

#include <cstdint>
#include <functional>

namespace sim::mcu {

// OCTOSPI1 in two-line indirect write: every byte clocked out (D1 carries bits 7, 5, 3, 1 and
// D0 bits 6, 4, 2, 0, in four clocks) with the bus clock's frequency (the kernel clock over
// PRESCALER + 1), and `idle` when the clock stops after the last one.
void octospi1_attach(std::function<void(uint8_t byte, uint64_t clock_hz)> byte, std::function<void()> idle);
// SPI2: every frame shifted out to the row shift register (latched by the scan timer's
// channel 2 pulse in the same line).
void spi2_attach(std::function<void(uint8_t byte)> byte);
// TIM8 set up to answer each scan line with its GCLK burst, on its pin.
bool tim8_gclk_ready();
// TIM5 counting with its channel 2 pulse on the latch pin: the row shift register latches.
bool tim5_latch_ready();

}  // namespace sim::mcu
