// The board: pulls of the shared nets, the chips on their pins and buses, and the control
// commands that set what the chips sense.
#include "models.hpp"
#include "sim/board/front_matrix.hpp"
#include "sim/mcu/front.hpp"

#include "sim/host/control.hpp"

#include <charconv>
#include <cstdio>
#include <strings.h>

namespace sim::board {
namespace {

using sim::host::ControlCall;

template <typename T>
bool parse(const std::string& text, T* value) {
    // Accepts a number only if it fills the whole text and fits T: "12x", an empty string, and
    // 70000 for a `uint16_t` all fail. `*value` may already be changed when trailing text makes it
    // fail.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
}

// A temperature in °C within the charger's measuring range.
bool parse_celsius(const std::string& text, float* value) {
    return sim::host::control_parse_number(text, -40.0f, 150.0f, value);
}

// Read in both directions: names to states in `charger_command`, states to names in `state_name`.
constexpr std::pair<const char*, ChargeState> kStates[] = {
    {"not", ChargeState::Not},       {"trickle", ChargeState::Trickle}, {"pre", ChargeState::Pre},
    {"fast", ChargeState::Fast},     {"taper", ChargeState::Taper},     {"topoff", ChargeState::TopOff},
    {"done", ChargeState::Done},
};

constexpr std::pair<const char*, uint8_t> kFaults[] = {
    {"treg", ChargerFaultThermalRegulation},
    {"precharge-timer", ChargerFaultPrechargeTimer},
    {"trickle-timer", ChargerFaultTrickleTimer},
    {"safety-timer", ChargerFaultSafetyTimer},
};

constexpr std::pair<const char*, uint8_t> kZones[] = {
    {"hot", ChargerTsHot}, {"warm", ChargerTsWarm}, {"cool", ChargerTsCool}, {"cold", ChargerTsCold}};

// "none", or names of `table` joined by commas, as their bits.
template <size_t N>
bool parse_bits(const std::string& text, const std::pair<const char*, uint8_t> (&table)[N], uint8_t* bits) {
    *bits = 0;
    // "none" counts only as the whole text, in lower case; the names in a list match in any case.
    if (text == "none") return true;
    size_t start = 0;
    // The `<=` gives an empty text or a trailing comma one more, empty word, which no table holds,
    // so "hot," is refused. "hot,cool" gives the words at 0 and 4, and start then passes the end.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        bool known = false;
        for (auto [name, bit] : table) {
            if (strcasecmp(name, word.c_str()) == 0) {
                *bits |= bit;
                known = true;
            }
        }
        if (!known) return false;
        start = end + 1;
    }
    return true;
}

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
    // Both counts must parse before either is set.
    if (a.size() == 2 && parse(a[0], &d0) && parse(a[1], &d1)) {
        light_set_counts(d0, d1);
    } else if (a.size() == 1 && (a[0] == "absent" || a[0] == "present")) {
        light_set_present(a[0] == "present");
    } else {
        sim::host::control_usage_error(call, "lux");
    }
}

// battery [mv MV] [current MA] [temp C] [capacity MAH] [level PCT] [absent|present]: sets the given fields; always
// answers the scenario (and the model's level while it runs).
void battery_command(const ControlCall& call) {
    const auto& a = call.args();
    // Voltage, current and temperature collect in this copy and are stored together after the
    // loop, so a usage error discards them. Presence, capacity and level go straight to their
    // setters and stay set even if a later field is wrong.
    ChargerScenario s = charger_scenario();
    // -1 means no voltage was given; otherwise it repeats the parsed value, for the battery model
    // below.
    int mv = -1;
    // Steps over name and value pairs, while the inner loop skips lone words in front of a pair.
    // With "absent mv 3700" it moves i to 1, and the pair is read at 1 and 2.
    for (size_t i = 0; i < a.size(); i += 2) {
        // Lone words; the fields come in pairs.
        while (i < a.size() && (a[i] == "absent" || a[i] == "present")) {
            charger_set_battery_present(a[i] == "present");
            i++;
        }
        if (i == a.size()) break;
        if (i + 1 >= a.size()) return sim::host::control_usage_error(call, "battery");
        float temp;
        uint32_t capacity;
        float level;
        // Each alternative ends in `, true`, so the assignment or setter runs only after its name
        // and value were accepted and the chain then stops. An unknown name fails every
        // alternative and gives the usage error.
        bool ok = (a[i] == "mv" && parse(a[i + 1], &s.vbat_mv) && (mv = s.vbat_mv, true)) ||
                  (a[i] == "current" && parse(a[i + 1], &s.ibat_ma)) ||
                  (a[i] == "temp" && parse_celsius(a[i + 1], &temp) && (s.ts_pct = charger_ts_pct_for(temp), true)) ||
                  (a[i] == "capacity" && parse(a[i + 1], &capacity) && capacity > 0 &&
                   (battery_set_capacity(capacity), true)) ||
                  (a[i] == "level" && sim::host::control_parse_number(a[i + 1], 0.0f, 100.0f, &level) &&
                   (battery_set_level(level), true));
        if (!ok) return sim::host::control_usage_error(call, "battery");
    }
    charger_update_scenario(s);
    // While the model runs it has a voltage of its own, so a given `mv` has to reach it as well as
    // the scenario.
    if (mv >= 0 && battery_model_active()) {
        battery_set_voltage(uint16_t(mv));
        s.vbat_mv = uint16_t(mv);
        charger_update_scenario(s);
    }
    // Read again, so the reply shows the stored values after all the setters, not the local copy.
    s = charger_scenario();
    char line[160];
    int n = snprintf(line, sizeof line, "ok mv=%u current=%d ts=%.1f%%", unsigned(s.vbat_mv), int(s.ibat_ma),
                     double(s.ts_pct));
    // Appended at offset n, behind the first part. A command that set `mv` gets the short reply
    // even while the model runs.
    if (battery_model_active() && (a.empty() || mv < 0)) {
        BatteryState b = battery_state();
        snprintf(line + n, sizeof line - size_t(n), " level=%.1f%% capacity=%.0f charge=%d", b.percent, b.capacity_mah,
                 int(b.current_ma));
    }
    call.reply(line);
}

// load MA: what the system draws from the battery while no adapter supplies it.
void load_command(const ControlCall& call) {
    const auto& a = call.args();
    ChargerScenario s = charger_scenario();
    uint16_t load;
    // The load is given as a positive number up to 5000 mA, which also keeps its negative within
    // `int16_t`.
    if (a.size() != 1 || !parse(a[0], &load) || load > 5000) return sim::host::control_usage_error(call, "load");
    // Current out of the battery is negative: `load 300` stores -300.
    s.ibat_ma = int16_t(-int(load));
    charger_update_scenario(s);
}

// charger [state NAME] [faults LIST] [zone LIST] [current MA] [temp C] [absent|present]
void charger_command(const ControlCall& call) {
    const auto& a = call.args();
    ChargerScenario s = charger_scenario();
    // Advances one word at a time. A named field takes its value with `++i`, so below this `a[i -
    // 1]` is the name and `v` the value.
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] == "absent" || a[i] == "present") {
            // Takes effect at once, unlike the fields collected in `s`, which are stored only when
            // the whole command has parsed.
            charger_set_present(a[i] == "present");
            continue;
        }
        if (i + 1 >= a.size()) return sim::host::control_usage_error(call, "charger");
        const std::string& v = a[++i];
        bool ok = false;
        if (a[i - 1] == "state") {
            // "auto": the battery model decides again.
            ok = v == "auto";
            // Any value other than "auto" fixes the state, so the battery model no longer decides
            // it; "auto" hands it back and leaves `s.state` alone.
            battery_fix_state(!ok);
            if (ok) continue;
            for (auto [name, state] : kStates) {
                if (strcasecmp(name, v.c_str()) == 0) {
                    s.state = state;
                    ok = true;
                }
            }
        } else if (a[i - 1] == "current") {
            ok = parse(v, &s.charge_ma);
        } else if (a[i - 1] == "temp") {
            ok = parse_celsius(v, &s.tdie_c);
        } else if (a[i - 1] == "faults") {
            // The list replaces the whole set instead of adding to it, so "none" clears all
            // faults. `zone` works the same way.
            ok = parse_bits(v, kFaults, &s.faults);
        } else if (a[i - 1] == "zone") {
            ok = parse_bits(v, kZones, &s.ts_zone);
        }
        if (!ok) return sim::host::control_usage_error(call, "charger");
    }
    charger_update_scenario(s);
    // The top three bits hold the charge status the charger itself reports, with 0 shown as "no".
    // It can differ from `state=`, which is the scenario's.
    uint8_t chg = charger_register(0x1C) >> 5;
    // The charger's side of the board configuration too: watchdog, masks, ADC, input limit.
    char line[200];
    // `iindpm` joins two registers, high byte first, and keeps nine bits: 0x01 and 0x2C give 300.
    snprintf(line, sizeof line,
             "ok state=%s charging=%s temp=%.1f vbus=%d watchdog=%u masks=%02x,%02x,%02x,%02x adc=0x%02x iindpm=%u",
             state_name(s.state), chg ? state_name(ChargeState(chg)) : "no", double(s.tdie_c), s.vbus ? 1 : 0,
             unsigned(charger_register(0x10) & 7u), unsigned(charger_register(0x28)), unsigned(charger_register(0x29)),
             unsigned(charger_register(0x2A)), unsigned(charger_register(0x2B)), unsigned(charger_register(0x2E)),
             unsigned(charger_register(0x06) << 8 | charger_register(0x07)) & 0x1FFu);
    call.reply(line);
}

// vbus 0|1 [MV] | vbus pd PROFILE [cc2]: an adapter without CC, or a USB-C charger (vbus 0
// takes either away)
void vbus_command(const ControlCall& call) {
    const auto& a = call.args();
    if (!a.empty() && a[0] == "pd") {
        // A wrong number of words and an unknown profile both fall through to the usage line,
        // which lists the profiles.
        if ((a.size() == 2 || (a.size() == 3 && a[2] == "cc2")) && pd_source_attach(a[1], a.size() == 3)) return;
        return call.error("usage: vbus pd " + pd_source_profiles() + " [cc2]");
    }
    ChargerScenario s = charger_scenario();
    // The voltage is parsed only when given; without it `s` keeps the one already in the scenario.
    if (a.empty() || a.size() > 2 || (a[0] != "0" && a[0] != "1") || (a.size() == 2 && !parse(a[1], &s.vbus_mv))) {
        return sim::host::control_usage_error(call, "vbus");
    }
    // Must come before the update: detaching writes VBUS fields of its own, and storing `s` last
    // makes the command's values win. `vbus 1` leaves an attached source in place.
    if (a[0] == "0") pd_source_detach();
    s.vbus = a[0] == "1";
    charger_update_scenario(s);
}

// snapshot back|front PATH
void snapshot_command(const ControlCall& call) {
    const auto& a = call.args();
    if (a.size() != 2 || (a[0] != "back" && a[0] != "front")) return sim::host::control_usage_error(call, "snapshot");
    std::string error;
    // Only the chosen panel's writer runs, and its own message becomes the command's error.
    if (!(a[0] == "back" ? oled_write_png(a[1], &error) : front_write_png(a[1], &error))) call.error(error);
}

// front decode: what the LED driver chain took from its stream since it was powered
void front_command(const ControlCall& call) {
    if (call.args().size() != 1 || call.args()[0] != "decode") return sim::host::control_usage_error(call, "front");
    const FrontMatrixState& m = front_matrix();
    // The first chip of the chain stands for all of them in the reply.
    bool operating = m.chips[0].operating;
    sim::mcu::GclkBurst gclk = sim::mcu::tim8_gclk_burst();
    // An empty event list is written as "-", so each key keeps a value for whoever splits the
    // line, and a long one is cut to 64 characters.
    std::string line = "ok powered=" + std::to_string(m.powered) + " operating=" + std::to_string(operating) +
                       " frames=" + std::to_string(m.frames) + " vsyncs=" + std::to_string(m.vsyncs) +
                       " rows_on=" + std::to_string(m.rows_on) + " bad=" + std::to_string(m.bad_commands) +
                       " events=" + (m.events.empty() ? "-" : m.events.substr(0, 64)) +
                       " gclk=" + std::to_string(gclk.pulses) + " gclk_in_line=" + std::to_string(gclk.in_line) +
                       " grey=";
    static const char hex[] = "0123456789abcdef";
    // Four hex digits a value, highest first and with no separators, so 0x0A3F reads "0a3f" and
    // the text is split every four characters.
    for (uint16_t g : m.grey) {
        for (int shift = 12; shift >= 0; shift -= 4) line += hex[(g >> shift) & 0xF];
    }
    call.reply(line);
}

// supply low|high|release: the front matrix's supply net forced as a board fault would
void supply_command(const ControlCall& call) {
    const auto& a = call.args();
    if (a.size() != 1 || (a[0] != "low" && a[0] != "high" && a[0] != "release")) {
        return sim::host::control_usage_error(call, "supply");
    }
    using sim::mcu::Drive;
    // `release` forces with `Drive::None`, which ends the override and gives the net back to its
    // normal drivers.
    sim::mcu::pin_force(net_pin(NetRole::FrontDisplayPower),
                        a[0] == "low" ? Drive::Low : a[0] == "high" ? Drive::High : Drive::None);
}

// oled: the panel's contrast and the frames it received against its FR edges
void oled_command(const ControlCall& call) {
    if (!call.args().empty()) return sim::host::control_usage_error(call, "oled");
    OledStats s = oled_stats();
    char line[160];
    // `frames` counts full frames of display data, while `max_per_fr` is the most that arrived
    // between two FR edges; above 1, the panel was sent frames faster than it scanned them.
    snprintf(line, sizeof line, "ok on=%d contrast=%u fr=%u frames=%u since_fr=%u max_per_fr=%u", oled_is_on() ? 1 : 0,
             unsigned(oled_contrast()), unsigned(s.fr_edges), unsigned(s.frames), unsigned(s.frames_since_fr),
             unsigned(s.max_frames_per_fr));
    call.reply(line);
}

}  // namespace

// The pulls come first, so the nets have their resting levels before a chip watches or drives a
// pin.
void board_init() {
    for (const Net& net : kNets) sim::mcu::pin_set_board_pull(net.pin, net.pull);
    light_init();
    charger_init();
    amplifier_init();
    oled_init();
    radio_init();
    pd_source_init();
    front_matrix_init();
    speaker_init();
}

// The names here must stay the same as those the handlers pass to `control_usage_error`. `audio`
// is registered by the speaker, next to its handler.
void board_register_commands() {
    sim::host::control_register("lux", "D0 D1 | absent | present", lux_command);
    sim::host::control_register("battery", "[mv MV] [current MA] [temp C] [capacity MAH] [level PCT] [absent|present]",
                                battery_command);
    sim::host::control_register("load", "MA", load_command);
    sim::host::control_register("charger", "[state NAME] [faults LIST] [zone LIST] [current MA] [temp C] [absent|present]",
                                charger_command);
    sim::host::control_register("vbus", "0|1 [MV] | pd PROFILE [cc2]", vbus_command);
    sim::host::control_register("snapshot", "back|front PATH", snapshot_command);
    sim::host::control_register("oled", "", oled_command);
    sim::host::control_register("front", "decode", front_command);
    sim::host::control_register("supply", "low|high|release", supply_command);
    speaker_register_commands();
}

}  // namespace sim::board
