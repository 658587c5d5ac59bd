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
void front_matrix_init();
bool write_png(const std::string& path, int width, int height, int channels, const uint8_t* pixels,
               std::string* error);

}  // namespace sim::board
