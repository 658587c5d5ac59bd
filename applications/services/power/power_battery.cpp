// Battery arithmetic: charge percentage from voltage and current, the NTC conversion and the
// Normal/Low/Critical machine.
#include "power.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace {

using PowerBatteryTable = std::array<uint16_t, 21>;  // mV at 0, 5 ... 100 %

// The "low" tables hold at 300 mA, the "high" ones at 2500 mA.
constexpr PowerBatteryTable vbat_load_high = {2600, 2852, 3003, 3104, 3199, 3282, 3347, 3405, 3459, 3511, 3563,
                                              3614, 3662, 3706, 3749, 3798, 3853, 3899, 3933, 3969, 4200};
constexpr PowerBatteryTable vbat_load_low = {2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707,
                                             3757, 3799, 3835, 3872, 3929, 3989, 4036, 4061, 4086, 4200};
// The run of 4300 at the end is harmless to the lookup, which stops at the first larger entry:
// 4299 mV gives just under 90 %, and 4300 mV gives 100 %.
constexpr PowerBatteryTable vbat_charge_high = {3000, 3465, 3533, 3578, 3621, 3666, 3714, 3759, 3799, 3845, 3892,
                                                3937, 3980, 4020, 4063, 4116, 4175, 4200, 4300, 4300, 4300};
constexpr PowerBatteryTable vbat_charge_low = {3000, 3335, 3418, 3475, 3513, 3560, 3609, 3657, 3697, 3736, 3777,
                                               3820, 3868, 3911, 3947, 3990, 4043, 4086, 4110, 4146, 4240};

// Together these place a current between the two tables: 300 mA is the low end, and 300 + 2200 =
// 2500 mA the high end.
constexpr float power_current_low_ma = 300.0F;
constexpr float power_current_span_ma = 2200.0F;

constexpr uint32_t power_critical_below_mv = 3100;
constexpr uint32_t power_low_below_mv = 3300;
constexpr uint32_t power_normal_above_mv = 3500;

// Interpolates linearly within a 5 % step; the table must not descend. With vbat_load_low, 3550 mV
// lies between 3528 (35 %) and 3575 (40 %), giving 35 + 5 * 22 / 47 = 37.3 %. The strict
// comparison keeps the divisor above zero.
float power_table_percent(const PowerBatteryTable& table, float voltage) {
    if(voltage <= table.front()) return 0.0F;
    for(size_t k = 1; k < table.size(); k++) {
        if(table[k] > voltage) {
            return 5.0F * float(k - 1) + 5.0F * (voltage - table[k - 1]) / float(table[k] - table[k - 1]);
        }
    }
    return 100.0F;
}

} // namespace

uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging) {
    // A charger that is on while the battery still supplies current counts as load.
    const bool charge = is_charging && current_ma > 0;
    const PowerBatteryTable& low = charge ? vbat_charge_low : vbat_load_low;
    const PowerBatteryTable& high = charge ? vbat_charge_high : vbat_load_high;
    const float v = float(voltage_mv);
    const float p_low = power_table_percent(low, v);
    const float p_high = power_table_percent(high, v);
    const float magnitude = float(std::abs(current_ma));
    // For a 1400 mA discharge at 3550 mV, the tables give 37.3 % and 48.75 %; the weight is 1100 /
    // 2200 = 0.5, so the result is 43 %.
    float percent = p_low + (p_high - p_low) * (magnitude - power_current_low_ma) / power_current_span_ma;
    // Currents under 300 mA or over 2500 mA extrapolate past the tables, so the result is bounded
    // before the narrowing cast, which drops the fraction.
    if(percent < 0.0F) percent = 0.0F;
    if(percent > 100.0F) percent = 100.0F;
    return uint8_t(percent);
}

// A 10 kOhm NTC (Beta 3380) in a divider of 5230 Ohm in series and 31600 Ohm in parallel.
float power_get_temperature_battery_celsius(float ts_percent) {
    // The share of the reference across the series resistor. Input must stay below about 85.8 %,
    // where the thermistor's computed resistance stops being finite and positive. About 59.2 %
    // gives 10 kOhm, or 25 °C.
    const float p = 1.0F - ts_percent / 100.0F;
    const float r = 1.0F / (p / ((1.0F - p) * 5230.0F) - 1.0F / 31600.0F);
    return 1.0F / (std::log(r / 10000.0F) / 3380.0F + 1.0F / 298.15F) - 273.15F;
}

const char* power_battery_state_name(PowerBatteryState state) {
    switch(state) {
    case PowerBatteryStateNormal:
        return "Normal";
    case PowerBatteryStateLow:
        return "Low";
    case PowerBatteryStateCritical:
        return "Critical";
    }
    return "Unknown";
}

// The gaps between thresholds give hysteresis: at 3200 mV Normal becomes Low, yet Critical stays
// Critical. Low returns to Normal only above 3500 mV or on charging, which resets the state at any
// voltage.
PowerBatteryState power_battery_state_next(PowerBatteryState state, uint32_t v, bool is_charging) {
    if(is_charging) return PowerBatteryStateNormal;
    switch(state) {
    case PowerBatteryStateNormal:
        // Tested first because such a voltage is also below the Low threshold.
        if(v < power_critical_below_mv) return PowerBatteryStateCritical;
        if(v < power_low_below_mv) return PowerBatteryStateLow;
        break;
    case PowerBatteryStateLow:
        if(v > power_normal_above_mv) return PowerBatteryStateNormal;
        if(v < power_critical_below_mv) return PowerBatteryStateCritical;
        break;
    case PowerBatteryStateCritical:
        if(v > power_normal_above_mv) return PowerBatteryStateNormal;
        if(v > power_low_below_mv) return PowerBatteryStateLow;
        break;
    }
    return state;
}
