// The "power" command over a pipe shell, on the power service and the board's models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "power_fixture.hpp"
#include "shell_rig.hpp"
#include "tavo_kernel.h"

// Declared by hand so that the test can register the handler itself. C linkage carries no
// parameter types, so a changed signature in the definition would still link and has to be
// followed here.
extern "C" void power_cli_command(PipeSide* pipe, TavoString* args, void* context);

namespace {

void add_power(CliRegistry* registry) {
    cli_registry_add_command_ex(registry, "power", CliCommandFlagDefault, power_cli_command, nullptr, 2048);
}

// A shell with the command, past its greeting.
class PowerShell : public clitest::ShellRig {
public:
    // Waits for the first prompt and then drops the greeting, so that later searches in the output
    // see only what the commands print.
    PowerShell() : ShellRig(add_power) {
        EXPECT_TRUE(read_until(clitest::prompt)) << output();
        clear();
    }
};

// The value of one property line, "" when absent.
std::string property(const std::string& out, const std::string& key) {
    char head[40];
    snprintf(head, sizeof head, "%-30s: ", key.c_str());
    const size_t at = out.find(head);
    if(at == std::string::npos) return "";
    const size_t from = at + strlen(head);
    return out.substr(from, out.find("\r\n", from) - from);
}

// The service on a battery with USB present, a shell, and "power off" waiting for the unplug.
void start_off_with_usb(PowerShell& shell) {
    sim::board::charger_set_scenario(powertest::on_battery(3800, true));
    shell.send("power off\r");
    EXPECT_TRUE(shell.read_until("Disconnect USB for shutdown\r\n"));
}

TEST(PowerCliTest, InfoPrintsTheSnapshotAsProperties) {
    powertest::run([] {
        sim::board::charger_set_scenario(powertest::on_battery(3712));
        powertest::start_service();
        tavo_delay_ms(1100);
        PowerShell shell;
        const std::string out = shell.run("power info");
        // Matches one raw line with its padding to 30 columns and its line end, which property()
        // relies on.
        EXPECT_NE(out.find("BAT.voltage                   : 3712 mV\r\n"), std::string::npos) << out;
        EXPECT_EQ(property(out, "state"), "discharging");
        EXPECT_EQ(property(out, "BAT.current"), "-150 mA");
        EXPECT_EQ(property(out, "USB.current_limit"), "500 mA");
        EXPECT_EQ(property(out, "charger.enabled"), "1");
        EXPECT_EQ(property(out, "charger.current_limit"), "1500 mA");
        EXPECT_EQ(property(out, "charger.temperature"), "30.0C");
        EXPECT_EQ(property(out, "charger.status_raw"), "00, 00, 01, 00, 00");
        EXPECT_EQ(property(out, "charger.fault.VAC1_OVP"), "0");
        EXPECT_EQ(property(out, "charger.fault.THERM_SHUT"), "0");
    });
}

struct UsageCase {
    const char* line;
    const char* usage;
};

TEST(PowerCliTest, BadArgumentsPrintTheUsageAndChangeNothing) {
    // The numbers lie just outside the accepted ranges, such as 0 and 1501 mA. Only 12000 mV
    // passes the range check and fails because it is not offered.
    const std::vector<UsageCase> cases = {
        {"power ch 2", "power ch: illegal option -- 2\r\nusage: power ch <1|0>"},
        {"power ch", "power ch: illegal option -- \r\nusage: power ch <1|0>"},
        {"power ch_current 0", "usage: power ch_current <ma>"},
        {"power ch_current 1501", "usage: power ch_current <ma>"},
        {"power pd_set 0", "usage: power pd_set <mv>"},
        {"power pd_set 20001", "usage: power pd_set <mv>"},
        {"power pd_set 12000", "12000 mV is not offered: 5000 or 9000, or a voltage the source offers"},
        {"power reboot soft", "usage: power reboot <sw|hw|u5|917>"},
        {"power boot", "usage: power boot <u5|917>"},
        {"power bogus", "\tpd_set\t - Request USB PD profile\r\n"},
        {"power", "Usage:\r\npower <cmd> <args>\r\nCmd list:\r\n\tinfo\t - power information\r\n"},
    };
    powertest::run([&cases] {
        powertest::start_service();
        PowerShell shell;
        for(const UsageCase& c : cases) {
            EXPECT_NE(shell.run(c.line).find(c.usage), std::string::npos) << c.line << ": " << shell.output();
        }
        EXPECT_EQ(sim::board::charger_register(0x0F) & 0x20, 0x20);  // still charging
        EXPECT_EQ(shell.run("power ch 0"), "");
        EXPECT_EQ(sim::board::charger_register(0x0F) & 0x20, 0);
        EXPECT_EQ(shell.run("power ch_current 700"), "");
        // The register counts in 10 mA steps: 700 / 10 = 70.
        EXPECT_EQ(sim::board::charger_register(0x04), 70);
        EXPECT_EQ(shell.run("power pd_set 9000"), "");  // no PD yet: nothing happens
    });
}

TEST(PowerCliTest, OffWaitsWhileUsbIsPresentAndStopsOnCtrlC) {
    powertest::run([] {
        static std::vector<sim::board::PowerEvent> events;
        sim::board::charger_set_power_hook([](sim::board::PowerEvent e) { events.push_back(e); });
        powertest::start_service();
        PowerShell shell;
        start_off_with_usb(shell);
        // A prompt within 3 s would mean that the command had ended with USB still present;
        // running into the timeout is the expected result.
        EXPECT_FALSE(shell.read_until(clitest::prompt, 3000));  // still waiting
        shell.send("\x03");
        EXPECT_TRUE(shell.read_until(clitest::prompt, 2000));
        EXPECT_TRUE(events.empty());

        // Unplugged while it waits: ship mode.
        shell.clear();
        shell.send("power off\r");
        EXPECT_TRUE(shell.read_until("Disconnect USB for shutdown\r\n"));
        // Lets the command sit in its wait first, so that the unplug is noticed there and not by a
        // check at its start.
        tavo_delay_ms(1500);
        sim::board::charger_set_scenario(powertest::on_battery(3800));
        tavo_delay_ms(2500);
        // Comparing the whole list also shows that ship mode was entered once and that the
        // cancelled command added nothing.
        EXPECT_EQ(events, std::vector<sim::board::PowerEvent>{sim::board::PowerEvent::ShipMode});
    });
}

TEST(PowerCliTest, OffEndsWhenTheConnectionGoes) {
    powertest::run([] {
        powertest::start_service();
        PowerShell shell;
        start_off_with_usb(shell);
        // No expectation follows: a command that kept waiting for the unplug would keep this call
        // from returning.
        shell.hang_up();  // returns once the shell, and so the command, ended
    });
}

TEST(PowerCliTest, ChargingToFullAndTheUsbPdContract) {
    powertest::run([] {
        sim::board::battery_set_capacity(60);
        sim::board::battery_set_level(20);
        powertest::start_service();
        ASSERT_TRUE(sim::board::pd_source_attach("5v9v", false));
        PowerShell shell;
        std::vector<std::string> states;
        int level = 0;
        for(int i = 0; i < 60 && level < 100; i++) {
            tavo_delay_ms(10000);
            const std::string out = shell.run("power info");
            const std::string state = property(out, "state");
            // Keeps changes only: charging, charging, charged becomes charging, charged. A fall
            // back to another state at one of the readings would show up as an extra entry.
            if(states.empty() || states.back() != state) states.push_back(state);
            // stoi() stops at the first character that is no digit, so a unit after the number
            // does no harm; a missing property gives "" and makes it throw.
            const int now = std::stoi(property(out, "BAT.level"));
            EXPECT_GE(now, level);
            level = now;
        }
        EXPECT_EQ(level, 100);
        EXPECT_EQ(states, (std::vector<std::string>{"charging", "charged"}));
        const std::string pd = shell.run("power pd_info");
        EXPECT_EQ(property(pd, "PD.cc_line"), "1");
        EXPECT_EQ(property(pd, "PD.voltage"), "9000 mV");
        // The mode number counts from 1 and names an entry of the list below: 2 is cap_2, the 9000
        // mV one.
        EXPECT_EQ(property(pd, "PD.mode_id"), "2");
        EXPECT_EQ(property(pd, "PD.cap_1"), "FIX 5000 mV 3000 mA");
        EXPECT_EQ(property(pd, "PD.cap_2"), "FIX 9000 mV 3000 mA");
    });
}

TEST(PowerCliTest, CoprocessorRebootReturns) {
    powertest::run([] {
        powertest::start_service();
        PowerShell shell;
        const size_t restarts = sim::board::radio_restarts().size();
        EXPECT_EQ(shell.run("power reboot 917"), "");
        EXPECT_EQ(sim::board::radio_restarts().size(), restarts + 1);
        EXPECT_EQ(shell.run("power boot 917"), "");
        EXPECT_TRUE(sim::board::radio_restarts().back().bootloader);
    });
}

} // namespace
