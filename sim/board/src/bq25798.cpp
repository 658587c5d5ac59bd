// TI BQ25798: registers 0x00-0x48 with their reset values and writable bits, auto-increment
// access, 16-bit registers (high byte first) taken and read as one value, status from the battery/input scenario (moved by the battery model unless a test
// set a static one), clear-on-read flags with masks driving the
// active-low INT pin (a 256 us pulse), the ADC (continuous or one-shot) reporting the
// scenario, REG_RST, and the ship FET control (ship mode, system power reset).
#include "models.hpp"

#include "sim/host/board.hpp"

#include <array>
#include <cmath>

namespace sim::host {
void board_lose_power();  // the power-loss hooks (sim/host)
}

namespace sim::board {
namespace {

constexpr size_t kRegCount = 0x49;

// Reset values (1-cell configuration) and writable bits.
struct RegDef {
    uint8_t reset;
    uint8_t writable;
};
constexpr std::array<RegDef, kRegCount> kRegs = [] {
    std::array<RegDef, kRegCount> r{};
    auto set = [&r](size_t reg, uint8_t reset, uint8_t writable) { r[reg] = RegDef{reset, writable}; };
    set(0x00, 0x04, 0x3F);  // VSYSMIN 3.5 V (2.5 V + 4 x 250 mV)
    set(0x01, 0x01, 0x07);  // VREG 4.2 V = 420 x 10 mV, high byte
    set(0x02, 0xA4, 0xFF);
    set(0x03, 0x00, 0x01);  // ICHG 1 A = 100 x 10 mA
    set(0x04, 0x64, 0xFF);
    set(0x05, 0x24, 0xFF);  // VINDPM 3.6 V
    set(0x06, 0x01, 0x01);  // IINDPM 3 A = 300 x 10 mA
    set(0x07, 0x2C, 0xFF);
    set(0x08, 0xC3, 0xFF);
    set(0x09, 0x05, 0x7F);  // REG_RST self-clears
    set(0x0A, 0x23, 0xFF);
    set(0x0B, 0x00, 0x07);
    set(0x0C, 0xDC, 0xFF);
    set(0x0D, 0x4B, 0xFF);
    set(0x0E, 0x3D, 0xFF);
    set(0x0F, 0xA2, 0xFF);  // EN_AUTO_IBATDIS, EN_CHG, EN_TERM
    set(0x10, 0x85, 0xFF);  // watchdog 40 s; WD_RST self-clears
    set(0x11, 0x40, 0xFF);  // AUTO_INDET_EN
    set(0x12, 0x00, 0xFF);
    set(0x13, 0x00, 0xFF);
    set(0x14, 0x16, 0xFF);  // IBAT_REG 10, EN_IINDPM, EN_EXTILIM
    set(0x15, 0xAA, 0xFF);
    set(0x16, 0xC0, 0xFF);
    set(0x17, 0x7A, 0xFF);
    set(0x18, 0x54, 0xFF);
    for (size_t reg = 0x28; reg <= 0x2D; reg++) set(reg, 0x00, 0xFF);  // masks
    set(0x2E, 0x30, 0xFF);  // ADC off, 12-bit
    set(0x2F, 0x00, 0xFF);
    set(0x30, 0x00, 0xFF);
    set(0x47, 0x00, 0xFF);
    set(0x48, 0x19, 0x00);  // PN 3 (BQ25798), revision 1
    return r;
}();

// The 16-bit registers, by their high byte's address (the low byte follows): the limits, the
// ICO current, the ADC results.
constexpr bool wide_high(uint8_t reg) {
    return reg == 0x01 || reg == 0x03 || reg == 0x06 || reg == 0x0B || reg == 0x19 ||
           (reg >= 0x31 && reg <= 0x45 && reg % 2 == 1);
}

constexpr uint8_t kRegRst = 0x40;
constexpr uint8_t kWdRst = 0x08;
constexpr uint8_t kEnChg = 0x20;
constexpr uint8_t kEnHiz = 0x04;
constexpr uint8_t kAdcEn = 0x80;
constexpr uint8_t kAdcOneShot = 0x40;
constexpr uint8_t kFlag0 = 0x22;
constexpr uint8_t kFlagLast = 0x27;
constexpr uint8_t kMask0 = 0x28;
constexpr uint8_t kAdcFirst = 0x31;
constexpr uint8_t kAdcLast = 0x46;
constexpr uint64_t kIntPulseNs = 256 * sim::kNsPerUs;
constexpr uint64_t kAdcConversionNs = 24 * sim::kNsPerMs;
constexpr uint64_t kShipDelayNs = 10000 * sim::kNsPerMs;  // SDRV_DLY clear: 10 s
// WATCHDOG (REG10 bits 2-0): off, 0.5, 1, 2, 20, 40, 80, 160 s; expiry raises WD_FLAG (REG22 bit 5).
constexpr uint64_t kWatchdogMs[8] = {0, 500, 1000, 2000, 20000, 40000, 80000, 160000};
constexpr uint8_t kWatchdogMask = 0x07;
constexpr uint8_t kWdFlag = 0x20;

class Bq25798 : public sim::mcu::I2cDevice {
public:
    bool present = true;
    bool battery_present = true;
    ChargerScenario scenario;
    std::array<uint8_t, kRegCount> regs{};
    uint8_t pointer = 0;
    bool pointer_next = false;
    // A 16-bit register takes its two bytes together: the high byte waits for the low one,
    // and a read of the high byte holds the low byte of the same value; accessing any other
    // address between the two drops what waits.
    int pending_high = -1;  // the written high byte's register, or -1
    uint8_t pending_value = 0;
    int held_low = -1;      // the low byte's register held by the last read, or -1
    uint8_t held_value = 0;
    bool ship_pending = false;
    bool attached = false;
    sim::EventId watchdog = 0;
    std::function<void(PowerEvent)> power_hook;

    Bq25798() { reset(); }

    void reset() {
        for (size_t i = 0; i < kRegCount; i++) regs[i] = kRegs[i].reset;
        refresh_status();
        feed_watchdog();
    }

    // The host timer starts at power-up (40 s) and again at each WD_RST; a driver that leaves it
    // enabled and unfed sees it expire.
    void feed_watchdog() {
        if (!attached) return;
        if (watchdog) sim::cancel(watchdog);
        watchdog = 0;
        uint64_t ms = kWatchdogMs[regs[0x10] & kWatchdogMask];
        if (ms == 0) return;
        watchdog = sim::schedule_in(ms * sim::kNsPerMs, [this] {
            watchdog = 0;
            raise_flags(kFlag0, kWdFlag);
        });
    }

    bool start(bool read) override {
        pointer_next = !read;
        return present;
    }
    bool write(uint8_t byte) override {
        if (pointer_next) {
            pointer_next = false;
            pointer = byte;
            return byte < kRegCount;
        }
        write_byte(pointer++, byte);
        return true;
    }
    void write_byte(uint8_t reg, uint8_t byte) {
        held_low = -1;
        if (pending_high >= 0 && reg == pending_high + 1) {
            store(uint8_t(pending_high), pending_value);
            pending_high = -1;
            store(reg, byte);
            return;
        }
        pending_high = -1;
        if (wide_high(reg)) {
            pending_high = reg;
            pending_value = byte;
            return;
        }
        store(reg, byte);
    }
    uint8_t read() override {
        uint8_t reg = pointer++;
        pending_high = -1;
        if (reg == held_low) {
            held_low = -1;
            return held_value;
        }
        held_low = -1;
        if (reg >= kRegCount) return 0;
        if (reg >= 0x1B && reg <= kFlagLast) refresh_status();  // the battery moved meanwhile
        if (reg >= kAdcFirst && reg <= kAdcLast && (regs[0x2E] & kAdcEn) && !(regs[0x2E] & kAdcOneShot)) {
            convert();
        }
        uint8_t v = regs[reg];
        if (reg >= kFlag0 && reg <= kFlagLast) regs[reg] = 0;  // clear on read
        if (wide_high(reg)) {
            held_low = reg + 1;
            held_value = regs[reg + 1];
        }
        return v;
    }

    void store(uint8_t reg, uint8_t value) {
        if (reg >= kRegCount || kRegs[reg].writable == 0) return;
        uint8_t w = kRegs[reg].writable;
        regs[reg] = uint8_t((regs[reg] & ~w) | (value & w));
        switch (reg) {
        case 0x09:
            if (value & kRegRst) reset();
            break;
        case 0x10:
            regs[reg] &= ~kWdRst;
            feed_watchdog();  // WD_RST, or a new period (0: off)
            break;
        case 0x0F:
            refresh_status();
            break;
        case 0x11:
            ship_fet(value);
            break;
        case 0x2E:
            if ((value & kAdcEn) && (value & kAdcOneShot)) {
                sim::schedule_in(kAdcConversionNs, [this] {
                    convert();
                    regs[0x2E] &= ~kAdcEn;
                    regs[0x1E] |= 0x20;  // ADC_DONE_STAT
                    raise_flags(0x24, 0x20);
                });
            }
            break;
        }
    }

    void ship_fet(uint8_t value) {
        uint8_t mode = (value >> 1) & 3u;
        if (mode == 0) {
            ship_pending = false;
            return;
        }
        uint64_t delay = (value & 1u) ? 0 : kShipDelayNs;
        sim::schedule_in(delay, [this, mode] {
            if (((regs[0x11] >> 1) & 3u) != mode) return;  // cancelled meanwhile
            regs[0x11] &= ~0x06u;
            if (mode == 3) return power(PowerEvent::SystemReset);
            // Shutdown and ship mode turn the battery off; an adapter keeps the system up
            // until it goes.
            ship_pending = true;
            if (!scenario.vbus) power(PowerEvent::ShipMode);
        });
    }

    void power(PowerEvent event) {
        ship_pending = false;
        if (power_hook) return power_hook(event);
        if (event == PowerEvent::SystemReset) sim::host::board_power_cut();
        sim::host::board_lose_power();
        sim::host::board_exit(6);
    }

    bool charging() const {
        return scenario.vbus && (regs[0x0F] & kEnChg) && !(regs[0x0F] & kEnHiz);
    }

    uint16_t reg9(uint8_t reg) const { return uint16_t((regs[reg] & 1u) << 8 | regs[reg + 1]); }

    // The battery up to now, with the limits the charger is programmed with.
    void sync_battery() {
        BatteryCharger in{charging(), 10.0 * reg9(0x06), 10.0 * reg9(0x03)};
        battery_step(in, scenario);
    }

    // Status registers 0x1B..0x1F from the scenario; changes raise their flags.
    void refresh_status() {
        sync_battery();
        uint8_t s0 = scenario.vbus ? 0x0B : 0x00;  // VBUS_PRESENT, AC1_PRESENT, PG
        uint8_t vbus_stat = scenario.vbus ? 6 : 0;  // a non-standard adapter (no D+/D- detection)
        uint8_t chg = charging() ? uint8_t(scenario.state) : 0;
        uint8_t s1 = uint8_t(chg << 5 | vbus_stat << 1);
        uint8_t s2 = battery_present && scenario.vbat_mv > 2500 ? 0x01 : 0x00;  // VBAT_PRESENT
        if (scenario.faults & ChargerFaultThermalRegulation) s2 |= 0x04;      // TREG_STAT
        // CHG_TMR_STAT, TRICHG_TMR_STAT, PRECHG_TMR_STAT; the other bits of the register stay.
        uint8_t timers = uint8_t(((scenario.faults & ChargerFaultSafetyTimer) ? 0x08 : 0) |
                                 ((scenario.faults & ChargerFaultTrickleTimer) ? 0x04 : 0) |
                                 ((scenario.faults & ChargerFaultPrechargeTimer) ? 0x02 : 0));
        uint8_t s3 = uint8_t((regs[0x1E] & ~0x0Eu) | timers);
        uint8_t s4 = uint8_t((regs[0x1F] & ~0x0Fu) | (scenario.ts_zone & 0x0F));  // TS_COLD..TS_HOT
        uint8_t changed0 = regs[0x1B] ^ s0;
        uint8_t changed1 = regs[0x1C] ^ s1;
        uint8_t changed2 = regs[0x1D] ^ s2;
        uint8_t changed3 = regs[0x1E] ^ s3;
        uint8_t changed4 = regs[0x1F] ^ s4;
        regs[0x1B] = s0;
        regs[0x1C] = s1;
        regs[0x1D] = s2;
        regs[0x1E] = s3;
        regs[0x1F] = s4;
        raise_flags(0x22, changed0 & 0x0F);
        uint8_t flag1 = uint8_t(((changed1 & 0xE0) ? 0x80 : 0) | ((changed1 & 0x1E) ? 0x10 : 0) |
                                (changed2 & 0x04) | ((changed2 & 0x01) ? 0x02 : 0));
        raise_flags(0x23, flag1);
        raise_flags(0x24, changed3 & 0x0E);  // the timer flags sit where their status bits do
        raise_flags(0x25, changed4 & 0x0F);
        if (!scenario.vbus && ship_pending) power(PowerEvent::ShipMode);
    }

    void raise_flags(uint8_t reg, uint8_t flags) {
        if (!flags) return;
        regs[reg] |= flags;
        if (flags & ~regs[kMask0 + (reg - kFlag0)]) pulse_int();
    }

    void pulse_int() {
        Pin irq = net_pin(NetRole::ChargerIrq);
        sim::mcu::pin_drive(irq, sim::mcu::Drive::Low);
        sim::schedule_in(kIntPulseNs, [irq] { sim::mcu::pin_drive(irq, sim::mcu::Drive::None); });
    }

    void put16(uint8_t reg, uint16_t v) {
        regs[reg] = uint8_t(v >> 8);
        regs[reg + 1] = uint8_t(v);
    }

    void convert() {
        refresh_status();
        const ChargerScenario& s = scenario;
        uint16_t vbus = s.vbus ? s.vbus_mv : 0;
        put16(0x31, s.vbus ? s.ibus_ma : 0);
        put16(0x33, uint16_t(charging() ? s.charge_ma : s.ibat_ma));
        put16(0x35, vbus);
        put16(0x37, vbus);
        put16(0x39, 0);
        put16(0x3B, s.vbat_mv);
        put16(0x3D, s.vbus ? std::max<uint16_t>(s.vbat_mv, 3500) : s.vbat_mv);
        put16(0x3F, uint16_t(std::lround(s.ts_pct / 0.0976563)));
        put16(0x41, uint16_t(int16_t(std::lround(s.tdie_c / 0.5))));
    }
};

Bq25798& chip() {
    static Bq25798* c = new Bq25798;
    return *c;
}

}  // namespace

void charger_init() {
    sim::mcu::i2c1_attach(kBq25798Address, &chip());
    chip().attached = true;
    chip().feed_watchdog();
}

void charger_set_scenario(const ChargerScenario& scenario) {
    battery_model_set_active(false);
    charger_update_scenario(scenario);
}

void charger_update_scenario(const ChargerScenario& scenario) {
    chip().scenario = scenario;
    chip().refresh_status();
}

void charger_sync() { chip().refresh_status(); }

const ChargerScenario& charger_scenario() { return chip().scenario; }
void charger_set_present(bool present) { chip().present = present; }
void charger_set_battery_present(bool present) {
    chip().battery_present = present;
    chip().refresh_status();
}
uint8_t charger_register(uint8_t reg) { return reg < kRegCount ? chip().regs[reg] : 0; }
void charger_set_register(uint8_t reg, uint8_t value) {
    if (reg < kRegCount) chip().regs[reg] = value;
}
void charger_set_power_hook(std::function<void(PowerEvent)> hook) { chip().power_hook = std::move(hook); }

// A 10 kOhm NTC (B 3435) in the data sheet's divider: RT1 5.24 kOhm from REGN, RT2 30.31 kOhm
// parallel to the NTC.
float charger_ts_pct_for(float celsius) {
    double ntc = 10000.0 * std::exp(3435.0 * (1.0 / (celsius + 273.15) - 1.0 / 298.15));
    double low = 30310.0 * ntc / (30310.0 + ntc);
    return float(100.0 * low / (5240.0 + low));
}

}  // namespace sim::board
