// The board: pulls of the shared nets, the chips on their pins and buses, and the control
// commands that set what the chips sense.
#include "models.hpp"

#include "sim/host/control.hpp"

#include <charconv>
#include <cstdio>
#include <strings.h>

namespace sim::board {
namespace {

using sim::host::ControlCall;

template <typename T>
bool parse(const std::string& text, T* value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parse_float(const std::string& text, float* value) {
    char* end = nullptr;
    *value = strtof(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size();
}

constexpr std::pair<const char*, ChargeState> kStates[] = {
    {"not", ChargeState::Not},       {"trickle", ChargeState::Trickle}, {"pre", ChargeState::Pre},
    {"fast", ChargeState::Fast},     {"taper", ChargeState::Taper},     {"topoff", ChargeState::TopOff},
    {"done", ChargeState::Done},
};

const char* state_name(ChargeState state) {
    for (auto [name, s] : kStates) {
        if (s == state) return name;
    }
    return "?";
}

// lux D0 D1 | lux absent | lux present
void lux_command(const ControlCall& call) {
    const auto& a = call.args();
    uint16_t d0, d1;
    if (a.size() == 2 && parse(a[0], &d0) && parse(a[1], &d1)) {
        light_set_counts(d0, d1);
    } else if (a.size() == 1 && (a[0] == "absent" || a[0] == "present")) {
        light_set_present(a[0] == "present");
    } else {
        sim::host::control_usage_error(call, "lux");
    }
}

// battery [mv MV] [current MA] [temp C]: sets the given fields; always answers the scenario.
void battery_command(const ControlCall& call) {
    const auto& a = call.args();
    ChargerScenario s = charger_scenario();
    if (a.size() % 2) return sim::host::control_usage_error(call, "battery");
    for (size_t i = 0; i < a.size(); i += 2) {
        float temp;
        bool ok = (a[i] == "mv" && parse(a[i + 1], &s.vbat_mv)) ||
                  (a[i] == "current" && parse(a[i + 1], &s.ibat_ma)) ||
                  (a[i] == "temp" && parse_float(a[i + 1], &temp) && (s.ts_pct = charger_ts_pct_for(temp), true));
        if (!ok) return sim::host::control_usage_error(call, "battery");
    }
    charger_set_scenario(s);
    char line[128];
    snprintf(line, sizeof line, "ok mv=%u current=%d ts=%.1f%%", unsigned(s.vbat_mv), int(s.ibat_ma),
             double(s.ts_pct));
    call.reply(line);
}

// charger [state NAME] [current MA] [temp C] [absent|present]
void charger_command(const ControlCall& call) {
    const auto& a = call.args();
    ChargerScenario s = charger_scenario();
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] == "absent" || a[i] == "present") {
            charger_set_present(a[i] == "present");
            continue;
        }
        if (i + 1 >= a.size()) return sim::host::control_usage_error(call, "charger");
        const std::string& v = a[++i];
        bool ok = false;
        if (a[i - 1] == "state") {
            for (auto [name, state] : kStates) {
                if (strcasecmp(name, v.c_str()) == 0) {
                    s.state = state;
                    ok = true;
                }
            }
        } else if (a[i - 1] == "current") {
            ok = parse(v, &s.charge_ma);
        } else if (a[i - 1] == "temp") {
            ok = parse_float(v, &s.tdie_c);
        }
        if (!ok) return sim::host::control_usage_error(call, "charger");
    }
    charger_set_scenario(s);
    uint8_t chg = charger_register(0x1C) >> 5;
    // The charger's side of the board configuration too: watchdog, masks, ADC, input limit.
    char line[200];
    snprintf(line, sizeof line,
             "ok state=%s charging=%s temp=%.1f vbus=%d watchdog=%u masks=%02x,%02x,%02x,%02x adc=0x%02x iindpm=%u",
             state_name(s.state), chg ? state_name(ChargeState(chg)) : "no", double(s.tdie_c), s.vbus ? 1 : 0,
             unsigned(charger_register(0x10) & 7u), unsigned(charger_register(0x28)), unsigned(charger_register(0x29)),
             unsigned(charger_register(0x2A)), unsigned(charger_register(0x2B)), unsigned(charger_register(0x2E)),
             unsigned(charger_register(0x06) << 8 | charger_register(0x07)) & 0x1FFu);
    call.reply(line);
}

// vbus 0|1 [MV]
void vbus_command(const ControlCall& call) {
    const auto& a = call.args();
    ChargerScenario s = charger_scenario();
    if (a.empty() || a.size() > 2 || (a[0] != "0" && a[0] != "1") || (a.size() == 2 && !parse(a[1], &s.vbus_mv))) {
        return sim::host::control_usage_error(call, "vbus");
    }
    s.vbus = a[0] == "1";
    charger_set_scenario(s);
}

// snapshot back PATH
void snapshot_command(const ControlCall& call) {
    const auto& a = call.args();
    if (a.size() != 2 || a[0] != "back") return sim::host::control_usage_error(call, "snapshot");
    std::string error;
    if (!oled_write_png(a[1], &error)) call.error(error);
}

}  // namespace

void board_init() {
    for (const Net& net : kNets) sim::mcu::pin_set_board_pull(net.pin, net.pull);
    light_init();
    charger_init();
    amplifier_init();
    oled_init();
    radio_init();
    front_matrix_init();
}

void board_register_commands() {
    sim::host::control_register("lux", "D0 D1 | absent | present", lux_command);
    sim::host::control_register("battery", "[mv MV] [current MA] [temp C]", battery_command);
    sim::host::control_register("charger", "[state NAME] [current MA] [temp C] [absent|present]", charger_command);
    sim::host::control_register("vbus", "0|1 [MV]", vbus_command);
    sim::host::control_register("snapshot", "back PATH", snapshot_command);
}

}  // namespace sim::board
