// The simulator's window (SDL2): both panels as the board's models show them, the status light,
// the host keyboard as the device's buttons, encoder and mode switch, and the speaker on the
// host's sound device. It runs on a host thread of its own and reaches the models only through
// inputs posted to the core, so it never takes part in the firmware's timing.
#pragma once

#include <functional>
#include <string>

namespace sim::host {

// Opens the window, on the core (before the scheduler starts), after the board's models and the
// coprocessor link exist. `on_close` runs on the window's thread when the user closes the window
// or the display goes away, and ends the process. False with SDL's reason when no window can be
// opened (no display); the simulator then runs without one.
bool window_start(std::function<void()> on_close, std::string* error);

}  // namespace sim::host
