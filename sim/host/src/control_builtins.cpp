// Commands of the board itself: the simulated clock, reset and power loss.
#include "sim/cpu_model.hpp"
#include "sim/host/board.hpp"
#include "sim/host/control.hpp"

#include <cstdint>

namespace sim::host {
namespace {

void clock_command(const ControlCall& call) {
    const auto& a = call.args();
    if (a.size() == 1 && a[0] == "run") {
        sim_clock_run();
    } else if (a.size() == 1 && a[0] == "hold") {
        sim_clock_hold();
    } else if (a.size() == 2 && a[0] == "advance") {
        uint32_t ms;
        if (!control_parse_number<uint32_t>(a[1], 0, UINT32_MAX, &ms)) return control_usage_error(call, "clock");
        // Answered once the clock has got there and the device has done all it does at that
        // moment, so the caller's next step starts exactly then, whatever the host's speed.
        call.defer();
        if (sim_clock_advance_ms(ms)) {
            sim::when_held([call] { call.reply("ok"); });
        } else {
            sim::schedule_in(uint64_t(ms) * sim::kNsPerMs, [call] { call.reply("ok"); });
        }
    } else {
        control_usage_error(call, "clock");
    }
}

}  // namespace

void control_register_builtins() {
    // One answer line each: the names, or one command's synopsis.
    control_register("help", "[COMMAND]", [](const ControlCall& call) {
        const auto& a = call.args();
        if (a.empty()) return call.reply("ok " + control_names());
        std::string synopsis;
        if (a.size() != 1) return control_usage_error(call, "help");
        if (!control_synopsis(a[0], &synopsis)) return call.error("unknown command " + a[0]);
        call.reply("ok " + synopsis);
    });
    control_register("clock", "run|hold|advance MS", clock_command);
    control_register("reset", "", [](const ControlCall& call) {
        if (!call.args().empty()) return control_usage_error(call, "reset");
        call.after_reply([] { board_reset(); });
    });
    control_register("power-cut", "", [](const ControlCall& call) {
        if (!call.args().empty()) return control_usage_error(call, "power-cut");
        call.after_reply([] { board_power_cut(); });
    });
}

}  // namespace sim::host
