// The model side of the GPIO pins: what the board (sim/board) puts onto the microcontroller's
// pins and hears from them. Host code; runs on the core.
//
// A pin's level is resolved from everything on its net: a push-pull output of the
// microcontroller wins; otherwise any low driver pulls the net low (open-drain outputs of both
// sides make a wired-AND); otherwise a high driver; otherwise the microcontroller's pull, then
// the board's resistor; a net nobody drives or pulls keeps its last level. The input register
// reads the level (0 in analog mode), and its changes feed the EXTI edge detectors.
#pragma once

#include <cstdint>
#include <functional>

namespace sim::mcu {

// A pin: port 0 = A .. 9 = J, pin number 0-15.
struct Pin {
    uint8_t port;
    uint8_t number;
    constexpr bool operator==(const Pin&) const = default;
};

constexpr Pin pin_of(char port, uint8_t number) { return Pin{uint8_t(port - 'A'), number}; }

// What a chip on the board does to a pin: nothing, or drive it low (also an open-drain output
// that is on) or high.
enum class Drive : uint8_t { None, Low, High };
// A resistor on the board.
enum class Pull : uint8_t { None, Up, Down };

void pin_drive(Pin pin, Drive drive);
// A fault on the net (a short, a dead supply) that wins even over the microcontroller's
// push-pull output, until released with Drive::None. The wiring rule above does not apply.
void pin_force(Pin pin, Drive drive);
void pin_set_board_pull(Pin pin, Pull pull);
// The net's level as the chips on it see it.
bool pin_level(Pin pin);

// Called after each change of the net's level with the new level. Returns an id for
// pin_unwatch. Listeners may drive pins themselves.
using PinListener = std::function<void(bool level)>;
int pin_watch(Pin pin, PinListener listener);
void pin_unwatch(int id);

}  // namespace sim::mcu
