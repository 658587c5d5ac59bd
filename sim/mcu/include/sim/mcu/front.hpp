// The model side of the front matrix's peripherals: what the LED drivers and the row shift
// register on the board hear. Host code; runs on the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace sim::mcu {

// OCTOSPI1 in two-line indirect write: the bytes clocked out, in order (D1 carries bits 7, 5,
// 3, 1 and D0 bits 6, 4, 2, 0 of each, in four clocks; a DMA burst comes as one call), with the
// bus clock's frequency (the kernel clock over PRESCALER + 1), and `idle` when the clock stops
// after the last one.
void octospi1_attach(std::function<void(const uint8_t* bytes, size_t count, uint64_t clock_hz)> bytes,
                     std::function<void()> idle);
// SPI2: the frames shifted out to the row shift register (latched by the scan timer's
// channel 2 pulse in the same line), in order; frames written with nothing between them may
// come as one call.
void spi2_attach(std::function<void(const uint8_t* bytes, size_t count)> bytes);
// What TIM8 gives the LED drivers each scan line: started by TIM5's update (its trigger
// output, TIM8 in one-pulse trigger mode on ITR8), RCR + 1 periods of (PSC + 1) x (ARR + 1)
// clocks, each a pulse only while the PWM compare lies inside the period, on the CH4N pin with
// MOE set. `pulses`: 0 when no pulse reaches the pin; `in_line`: how many of them end before
// the row latch that starts the next line (TIM5 CH2's rising edge, else the line's end).
struct GclkBurst {
    uint32_t pulses = 0;
    uint32_t in_line = 0;
};
GclkBurst tim8_gclk_burst();
// TIM5 counting with its channel 2 pulse on the latch pin: the row shift register latches.
bool tim5_latch_ready();

}  // namespace sim::mcu
