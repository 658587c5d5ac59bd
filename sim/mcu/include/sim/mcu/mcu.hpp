// The model side of the simulated microcontroller: what other models, the simulator's main and
// tests use (the hardware layer uses k31_mcu.h only). Host code; runs on the core.
#pragma once

#include "k31_mcu.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace sim::mcu {

// Builds every model. With the board folder open (sim/host/board.hpp) the backup SRAM, option
// bytes and OTP live in its files; without, they start from factory contents in memory. The
// first register access builds the models too; call it explicitly after board_open.
void mcu_init();

// ---- RCC
enum class Oscillator { HSE, LSE };
// A missing crystal never becomes ready.
void rcc_set_present(Oscillator osc, bool present);
// Selects a bus reset register (RCC->AHB1RSTR, ...) and a peripheral mask in it; `on_reset`
// runs whenever the software asserts that reset (a model clears its state then).
void rcc_watch_reset(Reg32& reset_register, uint32_t mask, std::function<void()> on_reset);
uint32_t rcc_sysclk_hz();   // the selected system clock
uint32_t rcc_hclk_hz();     // after the AHB prescaler: the core clock
uint32_t rcc_sdmmc_kernel_hz();  // SDMMC1's kernel clock, 0 while its source does not run
// Clock-security events: the flag is raised and the NMI (HSE) or the tamper interrupt (LSE)
// taken. `lse_dead` clears the LSE's ready flag as a failed crystal would.
void rcc_inject_hse_css();
void rcc_inject_lse_css(bool lse_dead);

// ---- RNG
// Without a seed its words are the host's entropy. With one they come from a generator seeded
// with it and the boot's number, so a run in virtual time repeats exactly (as tests need): the
// same seed and boot give the same words, another boot others.
void rng_set_seed(std::optional<uint64_t> seed, unsigned boot);

// ---- system exceptions the core model raises itself (device interrupts and SysTick are
// sim/cpu's vectors)
enum : int {
    kExcNmi = 2,
    kExcHardFault = 3,
    kExcMemManage = 4,
    kExcBusFault = 5,
    kExcUsageFault = 6,
    kExcDebugMon = 12,
};
void set_exception_vector(int exception, void (*handler)(void));
void (*exception_vector(int exception))(void);

// ---- host faults: SIGSEGV, SIGBUS, SIGFPE and SIGILL on a firmware thread become the
// matching fault exception (status words set as the core would) and run its vector on an
// alternate stack. Installs the signal handlers and an alternate stack for the calling thread.
void fault_install();
// Gives the calling thread an alternate signal stack (once per thread).
void fault_thread_init();
// The fault the core would take for a host signal: sets CFSR/HFSR/MMFAR/BFAR from it and
// returns the exception number whose vector runs (a disabled fault escalates to HardFault).
int fault_raise(int signal, int code, uintptr_t address);

// ---- GPDMA1
// A peripheral's request line `reqsel` asks for one burst; true when a running channel takes
// it. A request made from inside a burst (from a port's hook) is served right after that burst.
bool gpdma_request(uint32_t reqsel);
// A peripheral data register reached by the engine through its hooks, not as memory.
void gpdma_add_port(Reg32& data_register);
// A data register that takes bytes at its own clock: a block written to it ends (its transfer
// complete event) once the bytes have gone out at `ns_per_byte`.
void gpdma_pace_port(Reg32& data_register, std::function<uint64_t()> ns_per_byte);
// A byte-wide data register whose model takes a burst written to it in one call, doing what
// that many writes would (each its own bus access); used for bursts inside a model event.
void gpdma_port_takes_bursts(Reg32& data_register, std::function<void(const uint8_t*, size_t)> take);
// A request line that stays asserted while `asserted` says so: a channel enabled on it is
// served at once (without waiting for a gpdma_request).
void gpdma_request_level(uint32_t reqsel, std::function<bool()> asserted);
// A hardware trigger input fires: each running channel gated by it (TRIGPOL set, TRIGSEL
// `trigsel`) moves one burst. Returns the channels served.
uint32_t gpdma_trigger(uint32_t trigsel);
// Triggers left until the block of the channel gated by `trigsel` ends; 0 when none runs.
uint32_t gpdma_triggers_to_block_end(uint32_t trigsel);
// Bursts moved since the process started (benchmarks).
uint64_t gpdma_bursts();

// ---- MPU (recorded only)
struct MpuRegion {
    uint32_t rbar;
    uint32_t rlar;
};
MpuRegion mpu_region(uint32_t number);

// ---- FLASH, OTP and backup SRAM
uint32_t flash_option_bytes();          // OPTR as the option bytes hold it (loaded at reset)
inline constexpr uint32_t kFactoryOptr = 0x1FEFF8AAu;
bool otp_is_programmed(uint32_t quad_word_index);
// A copy of the backup SRAM as it is now, whatever its clock and protection (tests, commands).
const uint8_t* bkpsram_bytes();

}  // namespace sim::mcu
