// Shared between the board's model files.
#pragma once

#include "sim/board/board.hpp"
#include "sim/cpu_model.hpp"
#include "sim/mcu/buses.hpp"

namespace sim::board {

void light_init();
void charger_init();
void amplifier_init();
void oled_init();
void radio_init();

}  // namespace sim::board
