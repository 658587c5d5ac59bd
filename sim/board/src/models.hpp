// Shared between the board's model files.
#pragma once

#include "sim/board/board.hpp"
#include "sim/cpu_model.hpp"
#include "sim/mcu/buses.hpp"
#include "sim/mcu/sai.hpp"

#include <span>

namespace sim::board {

void light_init();
void charger_init();
void amplifier_init();
void oled_init();
void radio_init();
void pd_source_init();
void speaker_init();
void speaker_register_commands();
// The samples the amplifier decodes from SAI1's lines (I2S, the left channel), zeros while it
// is off; valid until the next call.
std::span<const int16_t> amplifier_decode(const sim::mcu::SaiLines& lines);

// The scenario without stopping the battery model (the control commands and the PD source).
void charger_update_scenario(const ChargerScenario& scenario);
// The battery brought up to now (status and ADC follow).
void charger_sync();

// The battery model's inputs from the charger.
struct BatteryCharger {
    bool charging;          // adapter present and charging enabled
    double input_limit_ma;  // IINDPM
    double charge_limit_ma; // ICHG
};
// Moves the battery to now and writes its voltage, current and charge state into `s`.
void battery_step(const BatteryCharger& in, ChargerScenario& s);
void battery_fix_state(bool fixed);
void battery_set_voltage(uint16_t mv);
void front_matrix_init();
bool write_png(const std::string& path, int width, int height, int channels, const uint8_t* pixels,
               std::string* error);

}  // namespace sim::board
