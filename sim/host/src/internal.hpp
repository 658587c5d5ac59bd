// Shared between the board folder and the re-exec code.
#pragma once

namespace sim::host {

void board_lose_power();  // runs the power-loss hooks

}  // namespace sim::host
