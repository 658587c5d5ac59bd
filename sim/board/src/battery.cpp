// The battery behind the charger: a charge in mAh that the current moves in simulated time,
// and a voltage from the charge through the battery's discharge and charge curves (the same
// tables the firmware reads them back with). While the adapter charges it, the current is the
// charger's limit, bounded by the input power, and the charge state follows the level.
#include "models.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace sim::board {
namespace {

using Curve = std::array<uint16_t, 21>;  // mV at 0, 5 ... 100 %
constexpr Curve kLoadHigh = {2600, 2852, 3003, 3104, 3199, 3282, 3347, 3405, 3459, 3511, 3563,
                             3614, 3662, 3706, 3749, 3798, 3853, 3899, 3933, 3969, 4200};
constexpr Curve kLoadLow = {2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707,
                            3757, 3799, 3835, 3872, 3929, 3989, 4036, 4061, 4086, 4200};
constexpr Curve kChargeHigh = {3000, 3465, 3533, 3578, 3621, 3666, 3714, 3759, 3799, 3845, 3892,
                               3937, 3980, 4020, 4063, 4116, 4175, 4200, 4300, 4300, 4300};
constexpr Curve kChargeLow = {3000, 3335, 3418, 3475, 3513, 3560, 3609, 3657, 3697, 3736, 3777,
                              3820, 3868, 3911, 3947, 3990, 4043, 4086, 4110, 4146, 4240};
constexpr double kLowMa = 300.0;   // the "low" curves
constexpr double kSpanMa = 2200.0; // to the "high" ones at 2500 mA
constexpr double kEfficiency = 0.9;
constexpr double kTaperFrom = 95.0;  // percent
constexpr double kTerminationMa = 100.0;  // the taper ends here: full
constexpr uint64_t kStepNs = 1000 * sim::kNsPerMs;
constexpr double kNsPerHour = 3600.0 * 1e9;

double curve_mv(const Curve& c, double percent) {
    percent = std::clamp(percent, 0.0, 100.0);
    size_t k = std::min<size_t>(size_t(percent / 5.0), 19);
    return c[k] + (c[k + 1] - c[k]) * (percent - 5.0 * double(k)) / 5.0;
}

double curve_percent(const Curve& c, double mv) {
    if (mv <= c.front()) return 0.0;
    for (size_t k = 1; k < c.size(); k++) {
        if (c[k] > mv) return 5.0 * double(k - 1) + 5.0 * (mv - c[k - 1]) / double(c[k] - c[k - 1]);
    }
    return 100.0;
}

struct Battery {
    bool active = true;
    bool state_fixed = false;  // a charge state set by hand
    double capacity_mah = 1000.0;
    double charge_mah = 700.0;
    int32_t current_ma = 0;    // the last step's, positive: charging
    uint64_t last_ns = 0;
    bool dirty = true;         // the level changed by hand: the voltage follows at once

    double percent() const { return 100.0 * charge_mah / capacity_mah; }

    // The firmware's reading turned round: both curves of the direction, mixed by the current.
    double voltage(double pct, int32_t current) const {
        bool charging = current > 0;
        double low = curve_mv(charging ? kChargeLow : kLoadLow, pct);
        double high = curve_mv(charging ? kChargeHigh : kLoadHigh, pct);
        double f = (std::abs(double(current)) - kLowMa) / kSpanMa;
        return std::clamp(low + (high - low) * f, 2500.0, 4400.0);
    }

    void set_voltage(double mv, int32_t current) {
        bool charging = current > 0;
        double low = curve_percent(charging ? kChargeLow : kLoadLow, mv);
        double high = curve_percent(charging ? kChargeHigh : kLoadHigh, mv);
        double f = (std::abs(double(current)) - kLowMa) / kSpanMa;
        charge_mah = capacity_mah * std::clamp(low + (high - low) * f, 0.0, 100.0) / 100.0;
    }
};

Battery& battery() {
    static Battery* b = new Battery;
    return *b;
}

ChargeState state_for(double pct, uint16_t vbat_mv) {
    if (pct >= 100.0) return ChargeState::Done;
    if (vbat_mv < 3000) return ChargeState::Pre;
    return pct < kTaperFrom ? ChargeState::Fast : ChargeState::Taper;
}

// What the charger lets into the battery now.
int32_t charge_current(const BatteryCharger& in, const ChargerScenario& s, double pct) {
    if (pct >= 100.0) return 0;
    double vbat = std::max<double>(s.vbat_mv, 3000.0);
    double from_input = double(s.vbus_mv) * in.input_limit_ma * kEfficiency / vbat - std::max(0, -s.ibat_ma);
    double limit = std::min<double>(in.charge_limit_ma, from_input);
    if (pct > kTaperFrom) limit *= (100.0 - pct) / (100.0 - kTaperFrom);
    return limit < kTerminationMa && pct > kTaperFrom ? 0 : int32_t(std::max(limit, 0.0));
}

}  // namespace

bool battery_model_active() { return battery().active; }
void battery_model_set_active(bool active) {
    battery().active = active;
    battery().last_ns = sim::now_ns();
    battery().dirty = true;
}
void battery_fix_state(bool fixed) {
    battery().state_fixed = fixed;
    battery().dirty |= !fixed;
}

void battery_step(const BatteryCharger& in, ChargerScenario& s) {
    Battery& b = battery();
    if (!b.active) return;
    uint64_t now = sim::now_ns();
    if (b.last_ns == 0 || now < b.last_ns) b.last_ns = now;
    // A voltage set by hand holds until time moves.
    if (b.last_ns == now && !b.dirty) return;
    b.dirty = false;
    do {
        uint64_t dt = std::min(now - b.last_ns, kStepNs);
        double pct = b.percent();
        int32_t current = in.charging ? charge_current(in, s, pct) : (s.vbus ? 0 : int32_t(s.ibat_ma));
        if (in.charging && current == 0) b.charge_mah = b.capacity_mah;  // terminated
        b.charge_mah = std::clamp(b.charge_mah + current * double(dt) / kNsPerHour, 0.0, b.capacity_mah);
        b.current_ma = current;
        b.last_ns += dt;
        s.vbat_mv = uint16_t(std::lround(b.voltage(b.percent(), current)));
        if (in.charging) {
            s.charge_ma = int16_t(current);
            if (!b.state_fixed) s.state = state_for(b.percent(), s.vbat_mv);
        }
    } while (b.last_ns < now);
    s.ibus_ma = s.vbus ? uint16_t(std::lround((std::max(0, -s.ibat_ma) + std::max(0, b.current_ma)) *
                                              double(std::max<uint16_t>(s.vbat_mv, 3000)) /
                                              (double(s.vbus_mv ? s.vbus_mv : 5000) * kEfficiency)))
                      : 0;
}

void battery_set_voltage(uint16_t mv) {
    Battery& b = battery();
    b.set_voltage(mv, b.current_ma);
    b.last_ns = sim::now_ns();
    b.dirty = false;
}

void battery_set_capacity(uint32_t mah) {
    Battery& b = battery();
    double pct = b.percent();
    b.capacity_mah = std::max<uint32_t>(mah, 1);
    b.charge_mah = b.capacity_mah * pct / 100.0;
    b.dirty = true;
}

void battery_set_level(double percent) {
    Battery& b = battery();
    b.charge_mah = b.capacity_mah * std::clamp(percent, 0.0, 100.0) / 100.0;
    b.dirty = true;
}

BatteryState battery_state() {
    const Battery& b = battery();
    return BatteryState{b.active, b.capacity_mah, b.charge_mah, b.percent(), b.current_ma};
}

}  // namespace sim::board
