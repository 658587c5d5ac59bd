// The firmware's widget tree seen from the control socket (tests only).
#pragma once

namespace sim::host {

void gui_probe_register_commands();

}  // namespace sim::host
