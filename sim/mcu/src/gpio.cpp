// GPIO ports A-J: the input register follows the pins' resolved levels (pins.hpp), so the
// hardware layer's writes of BSRR/ODR and reads of IDR behave as on the board.
#include "pins_model.hpp"

#include <array>
#include <vector>

namespace sim::mcu {
namespace {

// Registers such as MODER and PUPDR give each pin two bits: pin 5 is read by shifting the word
// right by 10.
uint32_t field2(uint32_t word, uint32_t pin) { return (word >> (2 * pin)) & 3u; }

}  // namespace

PinsModel& pins() {
    static PinsModel* model = new PinsModel;  // outlives static destructors (halts run late)
    return *model;
}

PinsModel::PinsModel() {
    for (uint32_t port = 0; port < GPIO_PORT_COUNT; port++) init_port(port);
    init_exti();
}

void PinsModel::init_port(uint32_t port) {
    GPIO_TypeDef& r = ports[port].regs;
    // Reset state: analog everywhere except the debug pins (PA13, PA14, PA15, PB3, PB4).
    r.MODER.raw() = port == 0 ? 0xABFFFFFFu : port == 1 ? 0xFFFFFEBFu : 0xFFFFFFFFu;
    // In the top byte, 0x64 is 01 10 01 00: PA15 and PA13 are pulled up, PA14 down. On port B,
    // 0x100 is the value 01 at bits 8 and 9, a pull-up on PB4.
    r.PUPDR.raw() = port == 0 ? 0x64000000u : port == 1 ? 0x00000100u : 0u;
    r.OSPEEDR.raw() = port == 0 ? 0x0C000000u : port == 1 ? 0x000000C0u : 0u;
    // The value is stored before the pins are resolved again.
    for (Reg32* reg : {&r.MODER, &r.OTYPER, &r.PUPDR, &r.ODR}) {
        // Only mode and output type count as setup changes. PUPDR and ODR writes resolve the pins
        // again but leave setup_changes alone.
        const bool setup = reg == &r.MODER || reg == &r.OTYPER;
        reg->on_write([this, port, reg, setup](uint32_t, uint32_t written) {
            reg->raw() = written;
            if (setup) setup_changes++;
            update(port);
            return written;
        });
    }
    for (Reg32& afr : r.AFR) {
        // resolve() does not look at AFR, so a new alternate function moves the counter but no pin
        // level.
        afr.on_write([this](uint32_t, uint32_t written) {
            setup_changes++;
            return written;
        });
    }
    r.BSRR.on_write([this, port, &r](uint32_t, uint32_t written) {
        r.ODR.raw() = (r.ODR.raw() | (written & 0xFFFFu)) & ~(written >> 16);
        update(port);
        return 0u;
    });
    r.BRR.on_write([this, port, &r](uint32_t, uint32_t written) {
        r.ODR.raw() &= ~(written & 0xFFFFu);
        update(port);
        return 0u;
    });
    r.IDR.on_write([](uint32_t old, uint32_t) { return old; });
    // The input word is worked out at each read from the stored levels and the current MODER, so
    // there is no copy in IDR to keep up to date.
    r.IDR.on_read([this, port](uint32_t&) { return input_word(port); });
    r.BSRR.on_read([](uint32_t&) { return 0u; });
    r.BRR.on_read([](uint32_t&) { return 0u; });
    // First levels are stored directly, not through update(), so no EXTI edge or listener sees
    // them. A pin that nothing drives or pulls starts low.
    for (uint32_t pin = 0; pin < GPIO_PIN_COUNT; pin++) {
        ports[port].pins[pin].level = resolve(port, pin, false);
    }
    // A port's reset puts its pins back in their reset modes at once.
    static constexpr const char* kNames[GPIO_PORT_COUNT] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE",
                                                           "GPIOF", "GPIOG", "GPIOH", "GPIOI", "GPIOJ"};
    // One bit number serves both the enable and the reset register: GPIOC, port 2, is bit 2 in
    // each.
    ports[port].gate = std::make_unique<ClockGate>(kNames[port], &RCC_TypeDef::AHB2ENR1, &RCC_TypeDef::AHB2RSTR1,
                                                   1u << port, [this, port] {
                                                       setup_changes++;
                                                       update(port);
                                                   });
    ports[port].gate->cover(r);
}

// The strongest source wins, in this order: a forced level, the port's own output, the board's
// drive, the port's pull, the board's pull. With none of them the pin floats and keeps its
// previous level. The order of the tests is the priority, so moving one changes how conflicts end.
bool PinsModel::resolve(uint32_t port, uint32_t pin, bool previous) {
    GPIO_TypeDef& r = ports[port].regs;
    const PinState& s = ports[port].pins[pin];
    uint32_t mode = field2(r.MODER.raw(), pin);
    bool out_high = (r.ODR.raw() >> pin) & 1u;
    if (s.forced != Drive::None) return s.forced == Drive::High;
    if (mode == GPIO_MODER_OUTPUT) {
        bool open_drain = (r.OTYPER.raw() >> pin) & 1u;
        if (!open_drain) return out_high;
        // An open-drain output only pulls low. With its ODR bit at 1 it goes on to the tests
        // below, where a board drive of Low still wins over a pull-up.
        if (!out_high) return false;
    }
    if (s.board == Drive::Low) return false;
    if (s.board == Drive::High) return true;
    // Analog mode disconnects the port's pull but not the board's. Input and alternate-function
    // pins both get here and are treated alike.
    if (mode != GPIO_MODER_ANALOG) {
        uint32_t pull = field2(r.PUPDR.raw(), pin);
        if (pull == GPIO_PUPDR_UP) return true;
        if (pull == GPIO_PUPDR_DOWN) return false;
    }
    if (s.board_pull == Pull::Up) return true;
    if (s.board_pull == Pull::Down) return false;
    return previous;
}

// Analog pins have their input buffer off and read 0.
uint32_t PinsModel::input_word(uint32_t port) {
    GpioPort& p = ports[port];
    uint32_t moder = p.regs.MODER.raw();
    uint32_t word = 0;
    for (uint32_t pin = 0; pin < GPIO_PIN_COUNT; pin++) {
        // The level itself survives analog mode: pin_level() can report high while IDR reads 0 for
        // the same pin.
        if (p.pins[pin].level && field2(moder, pin) != GPIO_MODER_ANALOG) word |= 1u << pin;
    }
    return word;
}

// Works in two passes for the pins set in the mask: all new levels are stored first, then EXTI and
// the listeners are told. A listener that reads another pin of the port therefore sees its new
// level, not a half-updated port.
void PinsModel::update(uint32_t port, uint32_t pins) {
    GpioPort& p = ports[port];
    uint32_t before = input_word(port);
    std::array<std::pair<uint32_t, bool>, GPIO_PIN_COUNT> changed;
    size_t changes = 0;
    for (uint32_t pin = 0; pin < GPIO_PIN_COUNT; pin++) {
        if (!((pins >> pin) & 1u)) continue;
        bool level = resolve(port, pin, p.pins[pin].level);
        if (level != p.pins[pin].level) {
            p.pins[pin].level = level;
            changed[changes++] = {pin, level};
        }
    }
    exti_edges(port, before, input_word(port));
    for (size_t i = 0; i < changes; i++) {
        auto [pin, level] = changed[i];
        // The per-pin count avoids a walk through all watches when nobody listens to this pin.
        if (!p.pins[pin].watches) continue;
        Pin id{uint8_t(port), uint8_t(pin)};
        // Listeners are copied out before any is called, because one may add or remove watches and
        // so invalidate the map iteration. One that is removed during the round is still called in
        // it.
        std::vector<PinListener> listeners;
        for (auto& [n, w] : watches) {
            if (w.pin == id) listeners.push_back(w.listener);
        }
        for (auto& listener : listeners) listener(level);
    }
}

void pin_drive(Pin pin, Drive drive) {
    pins().ports[pin.port].pins[pin.number].board = drive;
    pins().update(pin.port, 1u << pin.number);
}

// Outranks even the port's push-pull output; Drive::None hands the pin back to the other sources.
void pin_force(Pin pin, Drive drive) {
    pins().ports[pin.port].pins[pin.number].forced = drive;
    pins().update(pin.port, 1u << pin.number);
}

void pin_set_board_pull(Pin pin, Pull pull) {
    pins().ports[pin.port].pins[pin.number].board_pull = pull;
    pins().update(pin.port, 1u << pin.number);
}

bool pin_level(Pin pin) { return pins().ports[pin.port].pins[pin.number].level; }

int pin_watch(Pin pin, PinListener listener) {
    PinsModel& m = pins();
    int id = m.next_watch++;
    m.watches.emplace(id, PinsModel::Watch{pin, std::move(listener)});
    // This count must match the entries in the map: update() skips a pin whose count is zero.
    m.ports[pin.port].pins[pin.number].watches++;
    return id;
}

void pin_unwatch(int id) {
    PinsModel& m = pins();
    auto it = m.watches.find(id);
    // An unknown or already removed id is ignored, so the pin's count cannot be lowered twice for
    // one watch.
    if (it == m.watches.end()) return;
    m.ports[it->second.pin.port].pins[it->second.pin.number].watches--;
    m.watches.erase(it);
}

}  // namespace sim::mcu

GPIO_TypeDef* k31_gpio(uint32_t port) {
    return port < GPIO_PORT_COUNT ? &sim::mcu::pins().ports[port].regs : nullptr;
}
