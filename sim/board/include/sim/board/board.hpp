// The k31 board around the microcontroller: which chip sits on which pin and bus, the chip
// models, and their control API (for tests in-process, and for the control socket). Host code;
// runs on the core.
#pragma once

#include "sim/mcu/pins.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace sim::board {

using sim::mcu::Pin;
using sim::mcu::pin_of;

// ---- wiring: one row per net the board's chips share with the microcontroller
enum class NetRole : uint8_t {
    RadioReset,        // coprocessor reset (its pull-up keeps it running)
    RadioStrapAmpCtrl, // coprocessor boot strap and amplifier control: one net
    RadioIrq,          // open-drain, driven from both chips, pulled up
    ChargerIrq,        // charger INT, open-drain, active low
    OledCs,
    OledDc,
    OledFr,            // driven by the OLED while it is on
    OledVccEn,
    FrontDisplayPower,
    I2cScl,
    I2cSda,
};

struct Net {
    const char* name;
    Pin pin;
    sim::mcu::Pull pull; // the board's resistor or the chip's internal one
    NetRole role;
};

inline constexpr Net kNets[] = {
    {"917_rst", pin_of('A', 4), sim::mcu::Pull::Up, NetRole::RadioReset},
    {"917_swo/audio_en", pin_of('C', 7), sim::mcu::Pull::Down, NetRole::RadioStrapAmpCtrl},
    {"917_irq", pin_of('C', 6), sim::mcu::Pull::Up, NetRole::RadioIrq},
    {"bq25798_irq", pin_of('C', 0), sim::mcu::Pull::Up, NetRole::ChargerIrq},
    {"back_display_cs", pin_of('A', 6), sim::mcu::Pull::Up, NetRole::OledCs},
    {"back_display_dc", pin_of('C', 4), sim::mcu::Pull::None, NetRole::OledDc},
    {"back_display_fr", pin_of('C', 5), sim::mcu::Pull::None, NetRole::OledFr},
    {"back_display_vcc_en", pin_of('A', 0), sim::mcu::Pull::Down, NetRole::OledVccEn},
    {"front_display_power_en", pin_of('B', 12), sim::mcu::Pull::None, NetRole::FrontDisplayPower},
    {"i2c_scl", pin_of('B', 8), sim::mcu::Pull::Up, NetRole::I2cScl},
    {"i2c_sda", pin_of('B', 9), sim::mcu::Pull::Up, NetRole::I2cSda},
};

constexpr Pin net_pin(NetRole role) {
    for (const Net& n : kNets) {
        if (n.role == role) return n.pin;
    }
    return Pin{0xFF, 0xFF};
}

inline constexpr uint8_t kBh1730Address = 0x29;
inline constexpr uint8_t kBq25798Address = 0x6B;

// Builds the chip models and joins them to pins and buses. Once, after sim::mcu::mcu_init.
void board_init();
// The control-socket commands of the board's chips.
void board_register_commands();

// ---- BH1730 light sensor
void light_set_counts(uint16_t data0, uint16_t data1);
void light_set_present(bool present);
uint8_t light_register(uint8_t reg);

// ---- BQ25798 charger: a static scenario of battery and input
enum class ChargeState : uint8_t { Not = 0, Trickle = 1, Pre = 2, Fast = 3, Taper = 4, TopOff = 6, Done = 7 };
struct ChargerScenario {
    uint16_t vbat_mv = 3800;
    int16_t ibat_ma = -150;      // negative: discharge; used while not charging
    int16_t charge_ma = 500;     // battery current while charging
    bool vbus = false;
    uint16_t vbus_mv = 5000;
    uint16_t ibus_ma = 600;      // while VBUS is present
    float ts_pct = 58.9f;        // TS as percent of REGN (25 °C with the board's NTC)
    float tdie_c = 30.0f;
    ChargeState state = ChargeState::Fast; // while VBUS is present and charging is enabled
    uint8_t faults = 0;   // ChargerFault bits: thermal regulation and expired timers
    uint8_t ts_zone = 0;  // ChargerTsZone bits, as the chip's TS comparators report them
};
// What the status registers report besides the charge state (REG1D TREG, REG1E timers).
enum ChargerFault : uint8_t {
    ChargerFaultThermalRegulation = 1,
    ChargerFaultPrechargeTimer = 2,
    ChargerFaultTrickleTimer = 4,
    ChargerFaultSafetyTimer = 8,
};
// The battery temperature zone bits of REG1F.
enum ChargerTsZone : uint8_t {
    ChargerTsHot = 1,
    ChargerTsWarm = 2,
    ChargerTsCool = 4,
    ChargerTsCold = 8,
};
// A static scenario: the battery model stops moving it (battery_model_set_active brings it back).
void charger_set_scenario(const ChargerScenario& scenario);
const ChargerScenario& charger_scenario();
void charger_set_present(bool present);
// Whether a battery is on the charger's BAT pin (its VBAT_PRESENT status); the supply stays as
// the scenario has it.
void charger_set_battery_present(bool present);
uint8_t charger_register(uint8_t reg);  // without the side effects of a bus read
void charger_set_register(uint8_t reg, uint8_t value);  // any register, read-only ones too
// TS percent for a battery temperature, for the board's NTC network.
float charger_ts_pct_for(float celsius);
// What the ship FET control does to the board. Default: ship mode is a power loss ending the
// simulator (status 6), the system power reset a power loss and restart.
enum class PowerEvent { ShipMode, SystemReset };
void charger_set_power_hook(std::function<void(PowerEvent)> hook);

// ---- the battery: a charge the current moves in simulated time; its voltage, current and the
// charge state drive the charger's scenario while the model is active (from board_init on)
struct BatteryState {
    bool active;
    double capacity_mah;
    double charge_mah;
    double percent;
    int32_t current_ma;  // positive: charging
};
void battery_model_set_active(bool active);
bool battery_model_active();
void battery_set_capacity(uint32_t mah);  // keeps the level
void battery_set_level(double percent);
BatteryState battery_state();

// ---- the USB-C charger on the port: PROFILE is one of pd_source_profiles(); it sets VBUS (5 V,
// then the contract's voltage) and its Rp on CC1 (or CC2)
bool pd_source_attach(const std::string& profile, bool cc2);
void pd_source_detach();
std::string pd_source_profiles();  // "a|b|..."
struct PdSourceLog {
    bool from_source;
    uint8_t type;
    uint8_t objects;
    uint32_t first_object;
};
const std::vector<PdSourceLog>& pd_source_log();

// ---- NS4168 amplifier
struct AmplifierState {
    bool on = false;
    int pulses = 0;  // low pulses of the last power-up train: the high-pass selection
};
AmplifierState amplifier_state();
// Level changes of its control pin since board_init: (time ns, level).
const std::vector<std::pair<uint64_t, bool>>& amplifier_edges();

// ---- the speaker: what SAI1 sends while the amplifier runs, recorded as 16-bit mono WAV at
// the SAI's frame rate. `out` is the simulator's --audio-out (continued across resets); the
// capture is the control command's (a new start replaces the running capture). False with a reason when the file
// cannot be made.
bool speaker_out_start(const std::string& path, std::string* error);
bool speaker_capture_start(const std::string& path, std::string* error);
void speaker_capture_stop();
// What the speaker plays, as it plays it (silence while the amplifier is off), handed to one
// listener on the core: the simulator's sound device. An empty function removes it.
void speaker_set_listener(std::function<void(std::span<const int16_t> frames, uint32_t rate_hz)> listener);

// ---- SSD1320 OLED
inline constexpr int kOledWidth = 160;
inline constexpr int kOledHeight = 80;
struct OledSegment {
    bool data;  // D/C high
    std::vector<uint8_t> bytes;
};
// Each chip-select frame, split where D/C changes, kept only while recording is on (off at
// start; switching it off drops what was kept).
void oled_record_transfers(bool on);
const std::vector<std::vector<OledSegment>>& oled_transfers();
void oled_clear_transfers();
bool oled_is_on();
uint8_t oled_contrast();
// Whole frames (6400 data bytes) received, and how they fall between the FR edges.
struct OledStats {
    uint32_t fr_edges = 0;
    uint32_t frames = 0;
    uint32_t frames_since_fr = 0;    // since the last FR edge
    uint32_t max_frames_per_fr = 0;  // most in one interval between FR edges
};
OledStats oled_stats();
// The panel as it shows now: 8-bit grey, row-major.
std::array<uint8_t, kOledWidth * kOledHeight> oled_render();
bool oled_write_png(const std::string& path, std::string* error);

// ---- coprocessor pins
struct RadioRestart {
    uint64_t at_ns;        // reset released
    uint64_t reset_low_ns;
    bool bootloader;       // the strap was low at release
};
const std::vector<RadioRestart>& radio_restarts();
void radio_set_restart_listener(std::function<void(const RadioRestart&)> listener);
// The coprocessor's side of the open-drain interrupt line.
void radio_drive_irq(bool low);

}  // namespace sim::board
