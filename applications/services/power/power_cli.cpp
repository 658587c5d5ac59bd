// The shell command "power": the power service's information and actions.
#include <stdio.h>

#include <toolbox/property.h>

#include "cli.h"
#include "power.h"
#include "tavo_kernel.h"
#include "tavo_record.h"

// Gives the definition at the end its C linkage.
extern "C" void power_cli_command(PipeSide* pipe, TavoString* args, void* context);

namespace {

constexpr uint32_t power_cli_off_first_wait_ms = 100;
constexpr uint32_t power_cli_off_retry_ms = 1000;
// Waits are cut into slices so that Ctrl-C and a closed connection end them soon.
constexpr uint32_t power_cli_poll_slice_ms = 100;
// Equals the limit that power_set_charge_current checks, so a larger number typed by the user ends
// in a usage message and not in a failed check.
constexpr int power_cli_charge_current_max_ma = 1500;
// Bounds only the number accepted from the shell; whether the voltage can be had is the service's
// decision.
constexpr int power_cli_pd_max_mv = 20000;

void power_cli_print_usage() {
    printf("Usage:\r\n"
           "power <cmd> <args>\r\n"
           "Cmd list:\r\n"
           "\tinfo\t - power information\r\n"
           "\toff\t - shutdown power\r\n"
           "\treboot\t - reboot\r\n"
           "\tboot\t - reboot to DFU bootloader\r\n"
           "\tch\t - charge on/off\r\n"
           "\tch_current\t - charge current limit\r\n"
           "\tpd_info\t - USB PD info\r\n"
           "\tpd_set\t - Request USB PD profile\r\n");
}

// False when the user stopped the command or the other side went away during the wait.
bool power_cli_wait(PipeSide* pipe, uint32_t ms) {
    while(ms > 0) {
        // The last slice takes the remainder, so 250 ms runs as 100, 100 and 50, with a stop check
        // after each.
        const uint32_t slice = ms < power_cli_poll_slice_ms ? ms : power_cli_poll_slice_ms;
        tavo_delay_ms(slice);
        ms -= slice;
        if(cli_is_pipe_broken_or_is_etx_next_char(pipe)) return false;
    }
    return true;
}

// Keeps asking for power-off about once a second for as long as USB power is present. It ends when
// the charger takes the command, when the charger fails to take it, or when the user or a closed
// connection stops the wait.
void power_cli_off(PipeSide* pipe, Power* power) {
    printf("Disconnect USB for shutdown\r\n");
    // Without the flush the prompt could sit in the output buffer during the waits, and the user
    // would not know to unplug the cable.
    fflush(stdout);
    if(!power_cli_wait(pipe, power_cli_off_first_wait_ms)) return;
    for(;;) {
        switch(power_off(power)) {
        case PowerOffShipping:
            return;
        case PowerOffNoCharger:
            printf("Shutdown failed: the charger does not answer\r\n");
            return;
        case PowerOffUsbPresent:
            if(!power_cli_wait(pipe, power_cli_off_retry_ms)) return;
            break;
        }
    }
}

// No argument means "sw". Each match returns, so the usage line is reached only for an unknown
// word.
void power_cli_reboot(Power* power, const TavoString* arg) {
    if(tavo_string_empty(arg) || tavo_string_equal_str(arg, "sw")) return power_reboot(power, PowerRebootNormal);
    if(tavo_string_equal_str(arg, "hw")) return power_reboot(power, PowerRebootHardware);
    if(tavo_string_equal_str(arg, "u5")) return power_reboot(power, PowerRebootNormalU5);
    if(tavo_string_equal_str(arg, "917")) return power_reboot(power, PowerRebootNormal917);
    cli_print_usage("power reboot", "<sw|hw|u5|917>", tavo_string_get_cstr(arg));
}

// Unlike reboot, this has no default target: an empty argument prints the usage.
void power_cli_boot(Power* power, const TavoString* arg) {
    if(tavo_string_equal_str(arg, "u5")) return power_reboot(power, PowerRebootDfuU5);
    if(tavo_string_equal_str(arg, "917")) return power_reboot(power, PowerRebootDfu917);
    cli_print_usage("power boot", "<u5|917>", tavo_string_get_cstr(arg));
}

// The output callback for property_value_out. Padding the key to 30 columns lines up the values.
void power_cli_property(const char* key, const char* value, bool last, void* context) {
    (void)last;
    (void)context;
    printf("%-30s: %s\r\n", key, value);
}

// Owns the key and value strings that property_value_out works with, and frees them on leaving the
// scope. Copying is deleted because two copies would free the same strings twice.
class PowerCliProperties {
public:
    PowerCliProperties() : ctx{tavo_string_alloc(), tavo_string_alloc(), power_cli_property, '.', false, nullptr} {}
    ~PowerCliProperties() {
        tavo_string_free(ctx.key);
        tavo_string_free(ctx.value);
    }
    PowerCliProperties(const PowerCliProperties&) = delete;
    PowerCliProperties& operator=(const PowerCliProperties&) = delete;
    PropertyValueContext ctx;
};

// Whatever is neither full nor charging prints as "discharging", even with USB attached and
// charging switched off.
const char* power_cli_state(const PowerInfo& info) {
    // The charger reports termination as not charging, so a full battery is "charged" then.
    if(info.is_full_charged) return "charged";
    return info.is_charging ? "charging" : "discharging";
}

void power_cli_info(Power* power) {
    PowerInfo info;
    // The service fills the uninitialised structure before this call returns, so the lines below
    // print one snapshot and not a separate request per value.
    power_get_info(power, &info);
    PowerCliProperties p;
    PropertyValueContext* c = &p.ctx;
    // The number after the format counts the key parts that follow it; the values for the format
    // come after those. A wrong count would make a key part be read as a value, or the reverse.
    property_value_out(c, "%s", 1, "state", power_cli_state(info));
    property_value_out(c, "%u%%", 2, "BAT", "level", unsigned(info.charge));
    // The casts make the variadic arguments match their formats: a float would otherwise be passed
    // as double to %u. The fraction of a millivolt is dropped.
    property_value_out(c, "%u mV", 2, "BAT", "voltage", unsigned(info.voltage_battery));
    // Printed signed, since a discharging battery has a negative current.
    property_value_out(c, "%d mA", 2, "BAT", "current", int(info.current_battery));
    // A percentage of the charger's reference, not degrees; it falls as the battery warms up.
    property_value_out(c, "%.1f%%", 2, "BAT", "NTC", double(info.temperature_battery));
    property_value_out(c, "%u mV", 2, "USB", "voltage", unsigned(info.voltage_usb));
    property_value_out(c, "%u mA", 2, "USB", "current", unsigned(info.current_usb));
    property_value_out(c, "%u mA", 2, "USB", "current_limit", unsigned(info.charge_ilim_usb));
    property_value_out(c, "%u", 2, "charger", "enabled", unsigned(info.charge_enabled));
    property_value_out(c, "%u mA", 2, "charger", "current_limit", unsigned(info.charge_ilim_battery));
    property_value_out(c, "%.1fC", 2, "charger", "temperature", double(info.temperature_charger));
    const uint8_t* s = info.debug.charger_status;
    property_value_out(c, "%02X, %02X, %02X, %02X, %02X", 2, "charger", "status_raw", s[0], s[1], s[2], s[3], s[4]);
    const uint8_t* f = info.debug.charger_fault;
    property_value_out(c, "%02X, %02X", 2, "charger", "fault_raw", f[0], f[1]);
    static constexpr const char* fault0[] = {"IBAT_REG", "VBUS_OVP", "VBAT_OVP", "IBUS_OCP",
                                             "IBAT_OCP", "CONV_OCP", "VAC2_OVP", "VAC1_OVP"};
    // The names run from bit 7 down to bit 0, hence the shift by 7 - i: a first byte of 0x20 has
    // bit 5 set and reports 1 for i = 2, VBAT_OVP.
    for(unsigned i = 0; i < 8; i++) {
        property_value_out(c, "%u", 3, "charger", "fault", fault0[i], unsigned((f[0] >> (7 - i)) & 1U));
    }
    // Bits 3, 1 and 0 have no entry, so each name carries its own bit number instead of relying on
    // its position.
    static constexpr struct {
        const char* name;
        unsigned bit;
    } fault1[] = {{"VSYS_SHORT", 7}, {"VSYS_OVP", 6}, {"OTG_OVP", 5}, {"OTG_UVP", 4}, {"THERM_SHUT", 2}};
    for(const auto& bit : fault1) {
        property_value_out(c, "%u", 3, "charger", "fault", bit.name, unsigned((f[1] >> bit.bit) & 1U));
    }
}

void power_cli_pd_info(Power* power) {
    PowerPdInfo pd;
    power_get_pd_info(power, &pd);
    PowerCliProperties p;
    PropertyValueContext* c = &p.ctx;
    property_value_out(c, "%u", 2, "PD", "cc_line", unsigned(pd.cc_line));
    property_value_out(c, "%u mA", 2, "PD", "passive_current_limit", unsigned(pd.passive_mode_current));
    property_value_out(c, "%u mV", 2, "PD", "voltage", unsigned(pd.voltage_set));
    property_value_out(c, "%u mA", 2, "PD", "current", unsigned(pd.current_max));
    property_value_out(c, "%u", 2, "PD", "mode_id", unsigned(pd.cap_id));
    property_value_out(c, "%u", 2, "PD", "capabilities_number", unsigned(pd.cap_number));
    // Room enough for "cap_", three digits of a uint8_t and the terminator, 8 bytes in all.
    char name[16];
    // The count is a uint8_t that could exceed the array, so the array size bounds the loop too.
    for(unsigned i = 0; i < pd.cap_number && i < POWER_PD_CAPABILITIES_MAX; i++) {
        const PowerPdCapability& cap = pd.cap[i];
        // Named by the position in the source's list and not by the array index, so that the
        // number can be compared with mode_id above.
        snprintf(name, sizeof name, "cap_%u", unsigned(cap.pdo_id));
        // A fixed supply has one voltage, taken from voltage_max; a programmable one prints its
        // range.
        if(cap.is_fixed) {
            property_value_out(c, "FIX %u mV %u mA", 2, "PD", name, unsigned(cap.voltage_max), unsigned(cap.current_max));
        } else {
            property_value_out(c, "PPS %u-%u mV %u mA", 2, "PD", name, unsigned(cap.voltage_min),
                               unsigned(cap.voltage_max), unsigned(cap.current_max));
        }
    }
}

// Runs one subcommand; cmd holds its name and args what is left after it. The number parsers below
// consume args.
void power_cli_run(PipeSide* pipe, Power* power, TavoString* cmd, TavoString* args) {
    int value = 0;
    // Points into args, so it is good only while args is unchanged, as in the "ch" branch.
    // Branches that parse a number keep a copy instead.
    const char* rest = tavo_string_get_cstr(args);
    if(tavo_string_equal_str(cmd, "off")) {
        power_cli_off(pipe, power);
    } else if(tavo_string_equal_str(cmd, "reboot")) {
        power_cli_reboot(power, args);
    } else if(tavo_string_equal_str(cmd, "boot")) {
        power_cli_boot(power, args);
    } else if(tavo_string_equal_str(cmd, "info")) {
        power_cli_info(power);
    } else if(tavo_string_equal_str(cmd, "ch")) {
        if(tavo_string_equal_str(args, "1") || tavo_string_equal_str(args, "0")) {
            power_charge_enable(power, tavo_string_equal_str(args, "1"));
        } else {
            cli_print_usage("power ch", "<1|0>", rest);
        }
    } else if(tavo_string_equal_str(cmd, "ch_current")) {
        // Copied before parsing, which removes the number from args, so that the usage message can
        // show what the user typed.
        TavoString* given = tavo_string_alloc_set(args);
        // The emptiness test refuses trailing text: "500 1" leaves "1" behind. The lower bound
        // refuses zero and negative numbers, which the cast to uint32_t would turn into huge ones.
        if(args_read_int_and_trim(args, &value) && tavo_string_empty(args) && value >= 1 &&
           value <= power_cli_charge_current_max_ma) {
            power_set_charge_current(power, uint32_t(value));
        } else {
            cli_print_usage("power ch_current", "<ma>", tavo_string_get_cstr(given));
        }
        tavo_string_free(given);
    } else if(tavo_string_equal_str(cmd, "pd_info")) {
        power_cli_pd_info(power);
    } else if(tavo_string_equal_str(cmd, "pd_set")) {
        // The service refuses what neither the sink nor the source offers; the shell has no login.
        TavoString* given = tavo_string_alloc_set(args);
        // The same order as for ch_current: parse, require nothing left over, then check the range
        // before the cast.
        if(args_read_int_and_trim(args, &value) && tavo_string_empty(args) && value >= 1 &&
           value <= power_cli_pd_max_mv) {
            // True means that the voltage is offered, not that the source has already switched to
            // it; pd_info shows the contract.
            if(!power_set_pd_mode(power, uint32_t(value))) {
                printf("%d mV is not offered: 5000 or 9000, or a voltage the source offers (see pd_info)\r\n",
                       value);
            }
        } else {
            cli_print_usage("power pd_set", "<mv>", tavo_string_get_cstr(given));
        }
        tavo_string_free(given);
    } else {
        power_cli_print_usage();
    }
}

} // namespace

void power_cli_command(PipeSide* pipe, TavoString* args, void* context) {
    (void)context;
    TavoString* cmd = tavo_string_alloc();
    // With no subcommand the usage is printed without opening the power record.
    if(!args_read_string_and_trim(args, cmd)) {
        power_cli_print_usage();
    } else {
        // The record stays open for the whole subcommand, including the wait for USB to be
        // unplugged. The early returns in the helpers all come back here, so the close and the
        // free below still run.
        Power* power = static_cast<Power*>(tavo_record_open(POWER_RECORD));
        power_cli_run(pipe, power, cmd, args);
        tavo_record_close(POWER_RECORD);
    }
    tavo_string_free(cmd);
}
