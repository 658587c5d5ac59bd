// The rules every peripheral model keeps, as the silicon does (sim/mcu/README.md lists them):
// clock and reset gating, the pins' alternate functions, and host diagnostics that say once why
// a model refused something. Host code; runs on the core.
#pragma once

#include "k31_mcu.h"
#include "sim/mcu/pins.hpp"

#include <functional>
#include <string>
#include <vector>

namespace sim::mcu {

// Host diagnostics: the first time `what` happens, one line "SOURCE: WHAT" on standard error
// (sim/board for the board's chips). Returns true that first time.
bool diagnose_once(const std::string& what, const char* source = "sim/mcu");
// Every diagnostic given so far and not taken, for tests: their shared check fails a test that
// leaves one behind.
std::vector<std::string> diagnostics();
// Takes the diagnostics that contain `part` (a test that provokes a refusal on purpose); true
// when there was one. A taken diagnostic is not given again until clear_diagnostics().
bool take_diagnostics(const std::string& part);
void clear_diagnostics();

// Before a model adds to a record it keeps for tests (bus traces, command logs): the newest
// entries only, so that a long run keeps its memory flat. A full record drops its older half.
template <typename T>
void keep_newest(std::vector<T>& record, size_t most = 4096) {
    if (record.size() >= most) record.erase(record.begin(), record.begin() + std::ptrdiff_t(most / 2));
}

// A peripheral's clock enable and reset bits in the RCC (the same mask in the enable register
// and its reset register). Build it in the model's constructor after the registers hold their
// reset values, then `cover` the register block. While the enable bit is clear or the reset bit
// set, the covered registers read their reset values and drop writes; asserting the reset puts
// them back to reset values and runs `on_reset` (the model drops its own state there). A model
// asks `open()` before it raises an interrupt, asks for DMA, or moves data on a line, and uses
// `raise_irq` / `dma_request` for those.
// The RCC registers are named by member (&RCC_TypeDef::APB2ENR), so a model may be built before
// the RCC model exists (a static initialiser asking for an instance).
class ClockGate : public sim::RegGate {
public:
    using RccReg = Reg32 RCC_TypeDef::*;
    ClockGate(const char* name, RccReg enable, RccReg reset, uint32_t mask,
              std::function<void()> on_reset = {});
    template <typename Block>
    void cover(Block& block) { cover_bytes(&block, sizeof(Block)); }
    void cover_bytes(void* begin, size_t size);

    bool open() const {
        if (seen_change_ != rcc_changes_) look_again();
        return open_;
    }
    bool pass() override;  // open(); otherwise diagnoses the access once
    void raise_irq(unsigned irq) const;
    bool dma_request(uint32_t reqsel) const;
    const char* name() const { return name_; }
    void watch_reset();  // once the RCC model exists

    // Counts the changes of the RCC's enable and reset registers; a gate's cached state
    // follows one.
    static inline uint64_t rcc_changes_ = 1;

private:
    bool held_in_reset() const;
    bool open_now() const;
    void look_again() const;
    const char* name_;
    mutable uint64_t seen_change_ = 0;  // the RCC change the cached state follows
    mutable bool open_ = false;
    RccReg enable_;
    RccReg reset_;
    uint32_t mask_;
    std::function<void()> on_reset_;
    std::vector<std::pair<void*, size_t>> blocks_;
};

// ---- pins
// A peripheral signal on a pin: the alternate function that routes it there (one table for the
// whole chip, alternate_function()), and whether the line must be open-drain.
enum class Signal : uint8_t {
    Usart1Tx, Usart1Rx, Usart1Rts, Usart1Cts, Usart2Tx, Usart2Rx, Usart6Tx, Usart6Rx,
    I2c1Scl, I2c1Sda, Spi1Sck, Spi1Mosi, Sdmmc1Ck, Sdmmc1Cmd, Sdmmc1D0, Sdmmc1D1, Sdmmc1D2,
    Sdmmc1D3, Sai1SckA, Sai1FsA, Sai1SdA, UsbDm, UsbDp, OctospiClk, OctospiIo0, OctospiIo1,
    Tim8Ch4n, Tim5Ch2, Spi2Sck, Spi2Mosi, UcpdCc1, UcpdCc2,
};
inline constexpr size_t kSignalCount = size_t(Signal::UcpdCc2) + 1;
struct PinFunction {
    Signal signal;
    const char* name;
    Pin pin;
    uint8_t af;       // alternate-function number; kAnalogFunction: the pin in analog mode
    bool open_drain;  // the line works only as open-drain (I2C)
};
inline constexpr uint8_t kAnalogFunction = 0xFF;
const PinFunction& alternate_function(Signal signal);
const std::vector<PinFunction>& alternate_functions();
// True when the pin is set up as the signal needs (mode, function number, output type); on the
// first refusal a diagnostic names the pin and what it is set to.
bool pin_routes(Signal signal);

}  // namespace sim::mcu
