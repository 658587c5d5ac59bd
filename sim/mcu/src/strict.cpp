// Clock and reset gates, the alternate-function table and the models' diagnostics.
#include "sim/mcu/strict.hpp"

#include "models.hpp"
#include "pins_model.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace sim::mcu {
namespace {

// Tests read these from their own thread while the board may still run.
struct Diagnostics {
    // Guards both containers below; each function that touches them holds it for its whole body.
    std::mutex mutex;
    // Texts already reported, kept apart from `all` so that a message removed by
    // take_diagnostics() is still not reported a second time.
    std::set<std::string> seen;
    std::vector<std::string> all;
};

Diagnostics& diag() {
    static Diagnostics* d = new Diagnostics;  // used until the process ends
    return *d;
}

constexpr Pin P(char port, uint8_t number) { return pin_of(port, number); }

// The pins of this board and the function each needs, from the chip's pin map.
const std::vector<PinFunction> kFunctions = {
    {Signal::Usart1Tx, "USART1_TX", P('B', 6), 7, false},
    {Signal::Usart1Rx, "USART1_RX", P('B', 7), 7, false},
    {Signal::Usart1Rts, "USART1_RTS", P('B', 3), 7, false},
    {Signal::Usart1Cts, "USART1_CTS", P('B', 4), 7, false},
    {Signal::Usart2Tx, "USART2_TX", P('A', 2), 7, false},
    {Signal::Usart2Rx, "USART2_RX", P('A', 3), 7, false},
    {Signal::Usart6Tx, "USART6_TX", P('C', 3), 7, false},
    {Signal::Usart6Rx, "USART6_RX", P('C', 2), 7, false},
    {Signal::I2c1Scl, "I2C1_SCL", P('B', 8), 4, true},
    {Signal::I2c1Sda, "I2C1_SDA", P('B', 9), 4, true},
    {Signal::Spi1Sck, "SPI1_SCK", P('A', 5), 5, false},
    {Signal::Spi1Mosi, "SPI1_MOSI", P('A', 7), 5, false},
    {Signal::Sdmmc1Ck, "SDMMC1_CK", P('C', 12), 12, false},
    {Signal::Sdmmc1Cmd, "SDMMC1_CMD", P('D', 2), 12, false},
    {Signal::Sdmmc1D0, "SDMMC1_D0", P('C', 8), 12, false},
    {Signal::Sdmmc1D1, "SDMMC1_D1", P('C', 9), 12, false},
    {Signal::Sdmmc1D2, "SDMMC1_D2", P('C', 10), 12, false},
    {Signal::Sdmmc1D3, "SDMMC1_D3", P('C', 11), 12, false},
    {Signal::Sai1SckA, "SAI1_SCK_A", P('A', 8), 13, false},
    {Signal::Sai1FsA, "SAI1_FS_A", P('A', 9), 13, false},
    {Signal::Sai1SdA, "SAI1_SD_A", P('A', 10), 13, false},
    {Signal::UsbDm, "OTG_HS_DM", P('A', 11), 10, false},
    {Signal::UsbDp, "OTG_HS_DP", P('A', 12), 10, false},
    {Signal::OctospiClk, "OCTOSPI1_CLK", P('B', 10), 10, false},
    {Signal::OctospiIo0, "OCTOSPI1_IO0", P('B', 1), 10, false},
    {Signal::OctospiIo1, "OCTOSPI1_IO1", P('B', 0), 10, false},
    {Signal::Tim8Ch4n, "TIM8_CH4N", P('B', 2), 3, false},
    {Signal::Tim5Ch2, "TIM5_CH2", P('A', 1), 2, false},
    {Signal::Spi2Sck, "SPI2_SCK", P('B', 13), 5, false},
    {Signal::Spi2Mosi, "SPI2_MOSI", P('C', 1), 3, false},
    {Signal::UcpdCc1, "UCPD1_CC1", P('A', 15), kAnalogFunction, false},
    {Signal::UcpdCc2, "UCPD1_CC2", P('B', 15), kAnalogFunction, false},
};

// Indexed by the two MODER bits of a pin, so the order must stay 0 input, 1 output, 2 alternate, 3
// analog.
const char* const kModeNames[] = {"input", "output", "alternate", "analog"};


// kFunctions by signal.
const std::array<const PinFunction*, kSignalCount>& functions_by_signal() {
    // Built once, at the first call. A signal without an entry in kFunctions keeps a null pointer,
    // which alternate_function() turns into an abort.
    static const auto table = [] {
        std::array<const PinFunction*, kSignalCount> t{};
        for (const PinFunction& f : kFunctions) t[size_t(f.signal)] = &f;
        return t;
    }();
    return table;
}

}  // namespace

// look_again() stores this count beside its answer, so an increment here marks the stored answers
// of all gates as out of date at once.
void clock_gates_changed() { ClockGate::rcc_changes_++; }

// Every diagnose_once call, given or not: a model that repeats work asks whether it would have.
std::atomic<uint64_t> g_diagnoses_asked{0};

uint64_t diagnoses_asked() { return g_diagnoses_asked.load(std::memory_order_relaxed); }

bool diagnose_once(const std::string& what, const char* source) {
    // Counted before the duplicate check, so repeats count as well. Relaxed order is enough
    // because no other data is published through this counter.
    g_diagnoses_asked.fetch_add(1, std::memory_order_relaxed);
    Diagnostics& d = diag();
    std::lock_guard lock(d.mutex);
    if (!d.seen.insert(what).second) return false;
    d.all.push_back(what);
    fprintf(stderr, "%s: %s\n", source, what.c_str());
    return true;
}

std::vector<std::string> diagnostics() {
    // Returns a copy made under the lock, so the caller can walk it while the board goes on adding
    // messages.
    Diagnostics& d = diag();
    std::lock_guard lock(d.mutex);
    return d.all;
}

bool take_diagnostics(const std::string& part) {
    Diagnostics& d = diag();
    std::lock_guard lock(d.mutex);
    return std::erase_if(d.all, [&](const std::string& what) { return what.find(part) != std::string::npos; }) > 0;
}

void clear_diagnostics() {
    Diagnostics& d = diag();
    std::lock_guard lock(d.mutex);
    // Forgetting the seen texts too is what lets the same message be reported again afterwards;
    // take_diagnostics() does not do that.
    d.seen.clear();
    d.all.clear();
}

std::vector<ClockGate*>& pending_gates() {
    // Created at first use, so a gate built during static initialisation finds the list whatever
    // the order of the source files.
    static std::vector<ClockGate*>* gates = new std::vector<ClockGate*>;
    return *gates;
}

ClockGate::ClockGate(const char* name, RccReg enable, RccReg reset, uint32_t mask,
                     std::function<void()> on_reset)
    : name_(name), enable_(enable), reset_(reset), mask_(mask), on_reset_(std::move(on_reset)) {
    // The reset watch needs the RCC registers inside mcu(). A gate made before they exist is
    // parked by address and must stay where it is until attach_pending_gates() runs.
    if (mcu_built()) {
        watch_reset();
    } else {
        pending_gates().push_back(this);
    }
}

void ClockGate::watch_reset() {
    rcc_watch_reset(mcu().rcc.regs.*reset_, mask_, [this] {
        // Registers are reset first, so the model's hook runs last and can adjust them, as SPI1's
        // stop() does with its status flags. The callback reads blocks_ when it fires, so ranges
        // covered after construction are included.
        for (auto [begin, size] : blocks_) sim::reset_registers(begin, size);
        if (on_reset_) on_reset_();
    });
}

void attach_pending_gates() {
    for (ClockGate* gate : pending_gates()) gate->watch_reset();
    // Emptied so that a second call does not register the same watches twice.
    pending_gates().clear();
}

void ClockGate::cover_bytes(void* begin, size_t size) {
    blocks_.emplace_back(begin, size);
    sim::gate_registers(begin, size, this);
}

bool ClockGate::held_in_reset() const { return (mcu().rcc.regs.*reset_).raw() & mask_; }

// One mask serves both registers, so the peripheral's bit must sit at the same position in the
// enable and the reset register.
bool ClockGate::open_now() const { return ((mcu().rcc.regs.*enable_).raw() & mask_) && !held_in_reset(); }

void ClockGate::look_again() const {
    open_ = open_now();
    seen_change_ = rcc_changes_;
}

bool ClockGate::pass() {
    if (open()) return true;
    // The cause is part of the text, so a peripheral can be reported once for a stopped clock and
    // once for being held in reset.
    diagnose_once(std::string(name_) + ": register access while " +
                  (held_in_reset() ? "held in reset" : "its clock is off") +
                  " (reads give reset values, writes are lost)");
    return false;
}

void ClockGate::raise_irq(unsigned irq) const {
    // An interrupt raised while the gate is closed is dropped, not kept for later.
    if (open()) sim::raise_irq(irq);
}

bool ClockGate::dma_request(uint32_t reqsel) const { return open() && gpdma_request(reqsel); }

const PinFunction& alternate_function(Signal signal) {
    const PinFunction* f = size_t(signal) < kSignalCount ? functions_by_signal()[size_t(signal)] : nullptr;
    if (f) return *f;
    fprintf(stderr, "sim/mcu: signal %u has no pin\n", unsigned(signal));
    abort();
}
const std::vector<PinFunction>& alternate_functions() { return kFunctions; }

namespace {

// The pin set-up (PinsModel::setup_changes) at which each signal's route was last found set up.
std::array<uint64_t, kSignalCount> routed_at{};

// Looks at the signal's pin and diagnoses a route that is not set up.
__attribute__((noinline)) bool look_at_route(Signal signal) {
    const PinFunction& f = alternate_function(signal);
    GPIO_TypeDef& r = pins().ports[f.pin.port].regs;
    uint32_t n = f.pin.number;
    // MODER has two bits a pin, AFR four bits a pin in two registers of eight. For PB9 the mode is
    // at bit 18 and the function number at bit 4 of AFR[1].
    uint32_t mode = (r.MODER.raw() >> (2 * n)) & 3u;
    uint32_t af = (r.AFR[n / 8].raw() >> (4 * (n % 8))) & 0xFu;
    bool open_drain = (r.OTYPER.raw() >> n) & 1u;
    // An analog function needs just the mode. Others need the exact function number, and
    // open-drain only where the table asks for it; an open-drain pin is accepted for the rest.
    bool ok = f.af == kAnalogFunction ? mode == GPIO_MODER_ANALOG
                                      : mode == GPIO_MODER_ALTERNATE && af == f.af &&
                                            (!f.open_drain || open_drain);
    if (!ok) {
        char text[160];
        if (f.af == kAnalogFunction) {
            snprintf(text, sizeof text, "%s needs P%c%u in analog mode; it is in %s mode", f.name,
                     'A' + f.pin.port, unsigned(n), kModeNames[mode]);
        } else {
            // The temporary string built for the last argument lives until the snprintf call ends,
            // so its c_str() stays valid that long.
            snprintf(text, sizeof text, "%s needs P%c%u in alternate function %u%s; it is in %s mode%s", f.name,
                     'A' + f.pin.port, unsigned(n), unsigned(f.af), f.open_drain ? ", open-drain" : "",
                     kModeNames[mode],
                     mode == GPIO_MODER_ALTERNATE
                         ? (" AF" + std::to_string(af) + (open_drain ? " open-drain" : " push-pull")).c_str()
                         : "");
        }
        // The text names the set-up found, so a pin that changes from one wrong set-up to another
        // is reported again.
        diagnose_once(text);
    } else {
        routed_at[size_t(signal)] = pins().setup_changes;
    }
    return ok;
}

}  // namespace

// A route found set up is kept until a pin's set-up changes; one that is not is looked at (and
// diagnosed) at every ask.
bool pin_routes(Signal signal) {
    // The bounds check keeps a bad signal number off the array; look_at_route() then ends in
    // alternate_function()'s abort.
    if (size_t(signal) < kSignalCount && routed_at[size_t(signal)] == pins().setup_changes) return true;
    return look_at_route(signal);
}

}  // namespace sim::mcu
