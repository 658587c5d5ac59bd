// The GPIO ports and the EXTI controller, shared between gpio.cpp and exti.cpp.
#pragma once

#include "k31_gpio.h"
#include "sim/mcu/pins.hpp"
#include "sim/mcu/strict.hpp"

#include <array>
#include <map>
#include <memory>

namespace sim::mcu {

struct PinState {
    Drive board = Drive::None;
    Drive forced = Drive::None;  // a fault on the board that beats every driver
    Pull board_pull = Pull::None;
    bool level = false;  // the net's level
    uint32_t watches = 0;  // listeners of its level (pin_watch)
};

struct GpioPort {
    GPIO_TypeDef regs;
    std::array<PinState, GPIO_PIN_COUNT> pins{};
    std::unique_ptr<ClockGate> gate;
};

struct PinsModel {
    std::array<GpioPort, GPIO_PORT_COUNT> ports;
    EXTI_TypeDef exti;
    struct Watch {
        Pin pin;
        PinListener listener;
    };
    std::map<int, Watch> watches;
    int next_watch = 1;
    uint64_t setup_changes = 1;  // writes of MODER, OTYPER or AFR, and port resets

    PinsModel();
    void init_port(uint32_t port);
    void init_exti();
    // Resolves the port's pins again (those in `pins`: what changed can move no other pin);
    // reports changed levels to the EXTI and listeners.
    void update(uint32_t port, uint32_t pins = 0xFFFFu);
    bool resolve(uint32_t port, uint32_t pin, bool previous);
    uint32_t input_word(uint32_t port);
    void exti_edges(uint32_t port, uint32_t before, uint32_t after);
    void exti_raise(uint32_t lines);
};

PinsModel& pins();

}  // namespace sim::mcu
