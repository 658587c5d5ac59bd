// zelkora-sim's end of the coprocessor model: it starts the model process for the board (or
// joins the one a previous process image of the board left running), carries USART1, USART2
// and the shared pins to it in simulated time, and forwards the tester's radio commands.
// Host code; runs on the core.
#pragma once

#include <functional>
#include <string>

namespace sim::radio {

// After the board folder, the models and the board's wiring exist (sim::board::board_init),
// before the scheduler starts. `model_path`: the zelkora-radio executable. False with a reason
// when the model cannot be reached.
bool radio_start(const std::string& model_path, std::string* error);
// The control commands key, switch, encoder, lights and radio (sim/host/CONTROL.md).
void radio_register_commands();
// A command line for the model, answered through `done` (tests in-process).
void radio_control(const std::string& line, std::function<void(const std::string&)> done);

}  // namespace sim::radio
