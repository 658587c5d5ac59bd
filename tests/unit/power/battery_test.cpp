// Battery arithmetic of the power service: percentages, the NTC and the state machine.
#include <gtest/gtest.h>

#include "power.h"

namespace {

struct ChargeCase {
    uint32_t mv;
    int32_t ma;
    bool charging;
    uint8_t percent;
};

TEST(PowerBatteryTest, ChargeFromVoltageAndCurrent) {
    const ChargeCase cases[] = {
        {3000, 300, false, 5},     // low load table: 5 + 5 x 27 / 144
        {2600, 300, false, 0},     // at the first entry
        {2500, -100, false, 0},    // below it, clamped
        {4200, -300, false, 100},  // at the last entry
        {3003, 2500, false, 10},   // the high table alone
        {3003, -2500, false, 10},  // the magnitude counts
        {3117, 1400, false, 12},   // halfway between low 10 % and high 15.7 %
        {3465, 300, true, 14},     // charging: charge low table 10 + 5 x 47 / 57
        {3465, 0, true, 28},       // charging without current uses the load tables
        {4400, 2500, true, 100},
    };
    for(const ChargeCase& c : cases) {
        EXPECT_EQ(power_get_battery_charge(c.mv, c.ma, c.charging), c.percent) << c.mv << " " << c.ma;
    }
}

TEST(PowerBatteryTest, NtcConversion) {
    EXPECT_NEAR(power_get_temperature_battery_celsius(50.0F), 37.8F, 0.1F);
    EXPECT_NEAR(power_get_temperature_battery_celsius(58.9F), 25.0F, 1.5F);
}

struct StateCase {
    PowerBatteryState from;
    uint32_t mv;
    bool charging;
    PowerBatteryState to;
};

TEST(PowerBatteryTest, StateMachine) {
    const StateCase cases[] = {
        {PowerBatteryStateNormal, 3050, false, PowerBatteryStateCritical},
        {PowerBatteryStateNormal, 3200, false, PowerBatteryStateLow},
        {PowerBatteryStateNormal, 3300, false, PowerBatteryStateNormal},
        {PowerBatteryStateLow, 3400, false, PowerBatteryStateLow},
        {PowerBatteryStateLow, 3501, false, PowerBatteryStateNormal},
        {PowerBatteryStateLow, 3099, false, PowerBatteryStateCritical},
        {PowerBatteryStateCritical, 3400, false, PowerBatteryStateLow},
        {PowerBatteryStateCritical, 3300, false, PowerBatteryStateCritical},
        {PowerBatteryStateCritical, 3501, false, PowerBatteryStateNormal},
        {PowerBatteryStateCritical, 2900, true, PowerBatteryStateNormal},
        {PowerBatteryStateLow, 3000, true, PowerBatteryStateNormal},
        // Each threshold on both sides.
        {PowerBatteryStateNormal, 3099, false, PowerBatteryStateCritical},
        {PowerBatteryStateNormal, 3100, false, PowerBatteryStateLow},
        {PowerBatteryStateNormal, 3299, false, PowerBatteryStateLow},
        {PowerBatteryStateLow, 3100, false, PowerBatteryStateLow},
        {PowerBatteryStateLow, 3500, false, PowerBatteryStateLow},
        {PowerBatteryStateCritical, 3301, false, PowerBatteryStateLow},
        {PowerBatteryStateCritical, 3500, false, PowerBatteryStateLow},
    };
    for(const StateCase& c : cases) {
        EXPECT_EQ(power_battery_state_next(c.from, c.mv, c.charging), c.to) << c.from << " " << c.mv;
    }
    EXPECT_STREQ(power_battery_state_name(PowerBatteryStateCritical), "Critical");
    EXPECT_STREQ(power_battery_state_name(PowerBatteryState(7)), "Unknown");
}

} // namespace
