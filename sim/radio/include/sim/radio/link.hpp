// zelkora-sim's end of the coprocessor model: it starts the model process for the board (or
// joins the one a previous process image of the board left running), carries USART1, USART2
// and the shared pins to it in simulated time, and forwards the tester's radio commands.
// Host code; runs on the core.
#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim::radio {

// After the board folder, the models and the board's wiring exist (sim::board::board_init),
// before the scheduler starts. `model_path`: the zelkora-radio executable. False with a reason
// when the model cannot be reached.
bool radio_start(const std::string& model_path, std::string* error);
// Options for a model process this simulator starts (--config FILE, --forward LIST); before
// radio_start.
void radio_set_model_arguments(std::vector<std::string> args);
// One exchange with the model now, for the output it announced (wifi_wake.cpp). On the core.
void radio_exchange();
// Exchanges (round trips) with the model since the process started (benchmarks). On the core.
uint64_t radio_exchanges();
// Listens for the model's announcements of output of its own; called by radio_start.
void radio_wake_start();
// The model is gone (power loss): the watch ends and the next image connects to the new one.
void radio_wake_stop();
// The control commands key, switch, encoder, lights and radio (sim/host/CONTROL.md).
void radio_register_commands();
// A command line for the model, answered through `done` (tests in-process).
void radio_control(const std::string& line, std::function<void(const std::string&)> done);

// The first characters each way on USART1 since the start (tests): (time ns, character).
struct RadioTrace {
    std::vector<std::pair<uint64_t, uint8_t>> sent;      // by the microcontroller
    std::vector<std::pair<uint64_t, uint8_t>> answered;  // by the model, one-character answers
    uint64_t first_frame_ns = 0;                         // the model's first frame starts
};
const RadioTrace& radio_trace();

}  // namespace sim::radio
