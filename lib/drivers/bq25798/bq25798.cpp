/*
 * Identifies, configures and reads a BQ25798 battery charger over I2C. The public functions
 * convert between milliamps, millivolts or flags and register codes, and reach the chip through a
 * few small read, write and modify helpers that report failure as false. No function here acquires
 * or releases the bus handle. bq25798_init only checks the part number; the board's settings come
 * from bq25798_set_cfg, which is needed again after bq25798_reset.
 */
#include "bq25798.h"

#include "tavo_crash.h"
#include "tavo_log.h"

#define TAG "bq25798"

// The getters read sizeof(data) bytes in one transfer, so these sizes decide how many registers
// are fetched: 0x1B to 0x1F for status, 0x20 and 0x21 for faults.
static_assert(sizeof(Bq25798ChargerStatus) == 5);
static_assert(sizeof(Bq25798ChargerFault) == 2);

namespace {

// The 7-bit address sits in the upper bits, giving 0xD6.
constexpr uint8_t bq25798_address = 0x6B << 1;
constexpr uint32_t bq25798_timeout_ms = 50;

constexpr uint8_t bq25798_reg_charge_voltage_limit = 0x01;
constexpr uint8_t bq25798_reg_charge_current_limit = 0x03;
constexpr uint8_t bq25798_reg_input_current_limit = 0x06;
constexpr uint8_t bq25798_reg_termination_control = 0x09;
constexpr uint8_t bq25798_reg_charger_control_0 = 0x0F;
constexpr uint8_t bq25798_reg_charger_control_1 = 0x10;
constexpr uint8_t bq25798_reg_charger_control_2 = 0x11;
constexpr uint8_t bq25798_reg_charger_control_3 = 0x12;
constexpr uint8_t bq25798_reg_charger_control_5 = 0x14;
constexpr uint8_t bq25798_reg_ntc_control_0 = 0x17;
constexpr uint8_t bq25798_reg_ntc_control_1 = 0x18;
constexpr uint8_t bq25798_reg_charger_status_0 = 0x1B;
constexpr uint8_t bq25798_reg_fault_status_0 = 0x20;
constexpr uint8_t bq25798_reg_charger_flag_0 = 0x22;
constexpr uint8_t bq25798_reg_charger_mask_0 = 0x28;
constexpr uint8_t bq25798_reg_adc_control = 0x2E;
constexpr uint8_t bq25798_reg_ibus_adc = 0x31;
constexpr uint8_t bq25798_reg_vbat_adc = 0x3B;
constexpr uint8_t bq25798_reg_part_information = 0x48;

constexpr uint8_t bq25798_reg_rst = 0x40;
constexpr uint8_t bq25798_wd_rst = 0x08;
constexpr uint8_t bq25798_watchdog = 0x07;
constexpr uint8_t bq25798_en_chg = 0x20;
constexpr uint8_t bq25798_pfm_fwd_dis = 0x10;
constexpr uint8_t bq25798_en_extilim = 0x02;
constexpr uint8_t bq25798_en_ibat = 0x20;
constexpr uint8_t bq25798_sfet_present = 0x80;
constexpr uint8_t bq25798_sdrv_ctrl_mask = 0x06;
constexpr uint8_t bq25798_sdrv_ctrl_pos = 1;
constexpr uint8_t bq25798_sdrv_dly = 0x01;
constexpr uint8_t bq25798_adc_on = 0x80; // continuous, 15-bit
constexpr uint8_t bq25798_pn = 3;

constexpr uint16_t bq25798_input_current_max_ma = 3300;
constexpr uint16_t bq25798_charge_current_max_ma = 5000;
constexpr uint16_t bq25798_charge_voltage_max_mv = 4200;
constexpr uint16_t bq25798_board_input_current_ma = 500;

constexpr float bq25798_ts_pct_per_lsb = 0.0976563F;
constexpr float bq25798_tdie_c_per_lsb = 0.5F;

struct Bq25798Register {
    uint8_t reg;
    uint8_t value;
};

// Only the VBUS-present interrupt left unmasked; ADC on; no input detection, ship FET idle;
// JEITA and NTC thresholds of the board.
constexpr Bq25798Register bq25798_cfg_masks[] = {
    {bq25798_reg_charger_mask_0, 0xFE},
    {bq25798_reg_charger_mask_0 + 1, 0xFF},
    {bq25798_reg_charger_mask_0 + 2, 0xFF},
    {bq25798_reg_charger_mask_0 + 3, 0xFF},
    {bq25798_reg_adc_control, bq25798_adc_on},
    {bq25798_reg_charger_control_2, 0x00},
};
constexpr Bq25798Register bq25798_cfg_ntc[] = {
    {bq25798_reg_ntc_control_0, 0x72},
    {bq25798_reg_ntc_control_1, 0x34},
};

bool bq25798_read(TavoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t size) {
    tavo_check(handle);
    return tavo_hal_i2c_read_mem(handle, bq25798_address, reg, data, size, bq25798_timeout_ms);
}

bool bq25798_write(TavoHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    tavo_check(handle);
    return tavo_hal_i2c_write_reg_8(handle, bq25798_address, reg, value, bq25798_timeout_ms);
}

bool bq25798_write_16(TavoHalI2cBusHandle* handle, uint8_t reg, uint16_t value) {
    tavo_check(handle);
    return tavo_hal_i2c_write_reg_16(handle, bq25798_address, reg, value, bq25798_timeout_ms);
}

// Read, clear, set, write; nothing is written when the read failed.
bool bq25798_modify(TavoHalI2cBusHandle* handle, uint8_t reg, uint8_t clear, uint8_t set) {
    uint8_t value;
    if(!bq25798_read(handle, reg, &value, 1)) return false;
    // Clearing comes before setting, so a bit named in both ends up set. Value 0x85 with clear
    // 0x07 and set 0x08 becomes 0x88.
    return bq25798_write(handle, reg, static_cast<uint8_t>((value & ~clear) | set));
}

bool bq25798_write_all(TavoHalI2cBusHandle* handle, const Bq25798Register* regs, size_t count) {
    bool ok = true;
    for(size_t i = 0; i < count; i++) {
        // `&=` does not short-circuit: the remaining registers are still written after a failure,
        // and the result tells whether all succeeded.
        ok &= bq25798_write(handle, regs[i].reg, regs[i].value);
    }
    return ok;
}

uint16_t bq25798_be16(const uint8_t* data) {
    // High byte first, as the charger sends it: 0x01, 0xF4 becomes 500.
    return static_cast<uint16_t>(data[0] << 8 | data[1]);
}

} // namespace

bool bq25798_init(TavoHalI2cBusHandle* handle) {
    uint8_t info = 0;
    const bool ret = bq25798_read(handle, bq25798_reg_part_information, &info, 1);
    // Bits 5 to 3 hold the part number and bits 2 to 0 the revision, so 0x19 reads as part 3,
    // revision 1.
    const unsigned pn = (info >> 3) & 0x07U;
    const unsigned rev = info & 0x07U;
    TAVO_LOG_I(TAG, "ret: %u pn: %u rev: %u", static_cast<unsigned>(ret), pn, rev);
    return ret && pn == bq25798_pn;
}

bool bq25798_reset(TavoHalI2cBusHandle* handle) {
    // A whole-register write is enough, since the reset puts this register back to its default
    // too.
    return bq25798_write(handle, bq25798_reg_termination_control, bq25798_reg_rst);
}

bool bq25798_set_cfg(TavoHalI2cBusHandle* handle) {
    // Clearing the watchdog field turns the timer off; if it ran out, the charger would return
    // host-written settings to their defaults. As in bq25798_write_all, later steps run even when
    // one fails.
    bool ok = bq25798_modify(handle, bq25798_reg_charger_control_1, bq25798_watchdog, bq25798_wd_rst);
    ok &= bq25798_write_all(handle, bq25798_cfg_masks, sizeof(bq25798_cfg_masks) / sizeof(bq25798_cfg_masks[0]));
    ok &= bq25798_modify(handle, bq25798_reg_charger_control_3, 0, bq25798_pfm_fwd_dis);
    // Dropping the external limit keeps the ILIM pin from capping the input current below the
    // register value set at the end. The ship FET must be marked present, or the chip ignores the
    // control bits that bq25798_power_switch writes.
    ok &= bq25798_modify(handle, bq25798_reg_charger_control_5, bq25798_en_extilim,
                         bq25798_en_ibat | bq25798_sfet_present);
    ok &= bq25798_write_all(handle, bq25798_cfg_ntc, sizeof(bq25798_cfg_ntc) / sizeof(bq25798_cfg_ntc[0]));
    ok &= bq25798_set_input_current_limit(handle, bq25798_board_input_current_ma);
    return ok;
}

bool bq25798_set_input_current_limit(TavoHalI2cBusHandle* handle, uint16_t ma) {
    tavo_check(ma <= bq25798_input_current_max_ma);
    // The register counts in 10 mA steps and the division rounds down: 500 gives 50, and so does
    // 509.
    return bq25798_write_16(handle, bq25798_reg_input_current_limit, ma / 10U);
}

bool bq25798_set_charge_current_limit(TavoHalI2cBusHandle* handle, uint16_t ma) {
    tavo_check(ma <= bq25798_charge_current_max_ma);
    // The largest allowed current gives 500, which fits the 9-bit field, so the mask cuts nothing
    // off.
    return bq25798_write_16(handle, bq25798_reg_charge_current_limit, (ma / 10U) & 0x1FFU);
}

bool bq25798_set_charge_voltage_limit(TavoHalI2cBusHandle* handle, uint16_t mv) {
    tavo_check(mv <= bq25798_charge_voltage_max_mv);
    // Steps of 10 mV: the 4200 mV maximum becomes 420, well inside the 11-bit field.
    return bq25798_write_16(handle, bq25798_reg_charge_voltage_limit, (mv / 10U) & 0x7FFU);
}

bool bq25798_charge_enable(TavoHalI2cBusHandle* handle, bool enable) {
    // The enable bit is cleared in both cases and set again only to enable; the register's other
    // bits keep their values.
    return bq25798_modify(handle, bq25798_reg_charger_control_0, bq25798_en_chg, enable ? bq25798_en_chg : 0);
}

bool bq25798_adc_enable(TavoHalI2cBusHandle* handle, bool enable) {
    // Written whole rather than modified, so the other fields of this register become 0 either
    // way.
    return bq25798_write(handle, bq25798_reg_adc_control, enable ? bq25798_adc_on : 0x00);
}

bool bq25798_power_switch(TavoHalI2cBusHandle* handle, Bq25798PowerSwitch power_switch) {
    tavo_check(power_switch <= Bq25798PowerReset);
    // The mode goes into bits 2 and 1, and bit 0 makes the switch act without the chip's added
    // delay. Mode 2, for example, gives 0x01 | 0x04 = 0x05.
    const uint8_t set = static_cast<uint8_t>(bq25798_sdrv_dly | (power_switch << bq25798_sdrv_ctrl_pos));
    return bq25798_modify(handle, bq25798_reg_charger_control_2, bq25798_sdrv_ctrl_mask | bq25798_sdrv_dly, set);
}

bool bq25798_get_charger_status(TavoHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
    tavo_check(status);
    return bq25798_read(handle, bq25798_reg_charger_status_0, status->data, sizeof(status->data));
}

bool bq25798_get_charger_fault(TavoHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
    tavo_check(fault);
    return bq25798_read(handle, bq25798_reg_fault_status_0, fault->data, sizeof(fault->data));
}

bool bq25798_get_charger_irq_flags(TavoHalI2cBusHandle* handle, uint32_t* flags) {
    tavo_check(flags);
    uint8_t data[4];
    // Reading the flag registers also clears them in the chip, so the caller has to handle every
    // flag it gets from this call.
    if(!bq25798_read(handle, bq25798_reg_charger_flag_0, data, sizeof(data))) return false;
    *flags = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
             static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    return true;
}

bool bq25798_get_adc_values(TavoHalI2cBusHandle* handle, Bq25798AdcValues* values) {
    tavo_check(values);
    uint8_t currents[6];
    // The ADC results are read in two blocks, 0x31 to 0x36 and 0x3B to 0x42, passing over the
    // registers between them that are not used here. When the second read fails the first three
    // fields are already overwritten, so after false the struct must not be used as one sample.
    if(!bq25798_read(handle, bq25798_reg_ibus_adc, currents, sizeof(currents))) return false;
    values->usb_i = bq25798_be16(&currents[0]);
    // Battery current is signed, with negative values for discharge: 0xFF38 becomes -200.
    values->bat_i = static_cast<int16_t>(bq25798_be16(&currents[2]));
    values->usb_v = bq25798_be16(&currents[4]);
    uint8_t voltages[8];
    if(!bq25798_read(handle, bq25798_reg_vbat_adc, voltages, sizeof(voltages))) return false;
    values->bat_v = bq25798_be16(&voltages[0]);
    values->sys_v = bq25798_be16(&voltages[2]);
    // A share in percent, not a temperature: a raw 512 gives about 50.
    values->temp_bat_pct = bq25798_be16(&voltages[4]) * bq25798_ts_pct_per_lsb;
    // The cast to a signed type comes before scaling so that temperatures below zero survive; a
    // raw 50 gives 25 degrees.
    values->temp_charger = static_cast<int16_t>(bq25798_be16(&voltages[6])) * bq25798_tdie_c_per_lsb;
    return true;
}
