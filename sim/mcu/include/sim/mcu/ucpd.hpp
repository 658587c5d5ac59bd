// The model side of UCPD1: what the board's USB-C partner (sim/board) sees and does. Host code;
// runs on the core.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sim::mcu {

// What the sink side sends to its partner: a message with its ordered set, or a hard reset.
struct UcpdPartner {
    std::function<void(const std::vector<uint8_t>& message)> on_message;  // SOP only
    std::function<void()> on_hard_reset;
};
void ucpd_set_partner(UcpdPartner partner);

// The partner's pull-up as the CC comparators would read it (0 open, 1 default USB, 2 1.5 A,
// 3 3.0 A), per line.
void ucpd_set_cc(uint8_t cc1, uint8_t cc2);
// Delivers an SOP message or a hard reset from the partner, as the receiver would see it.
void ucpd_receive_message(const std::vector<uint8_t>& message);
void ucpd_receive_hard_reset();
// The sink shows Rd: the dead-battery pull-downs, or the interface in sink mode.
bool ucpd_presents_rd();

}  // namespace sim::mcu
