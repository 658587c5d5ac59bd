/*
 * Sets up a BH1730 light sensor over I2C and turns its two channel counts into lux. bh1730_init
 * has to run first: it starts continuous measurement and sets the integration time and gain that
 * the conversion constants assume. Each public call holds the bus through a scoped Bh1730Bus,
 * which gives it back on every return path.
 */
#include "bh1730.h"

#include <algorithm>

#include "tavo_crash.h"

namespace {

// The 7-bit address sits in the upper bits, giving 0x52.
constexpr uint8_t bh1730_address = 0x29 << 1;
constexpr uint32_t bh1730_timeout_ms = 50;
constexpr uint8_t bh1730_command = 0x80;

constexpr uint8_t bh1730_reg_control = 0x00;
constexpr uint8_t bh1730_reg_timing = 0x01;
constexpr uint8_t bh1730_reg_gain = 0x07;
constexpr uint8_t bh1730_reg_data0 = 0x14;
constexpr uint8_t bh1730_reg_data1 = 0x16;

constexpr uint8_t bh1730_control_on = 0x03; // power on, ADC on, continuous
// The value is 256 minus the cycle count: 256 - 38 = 218 = 0xDA. A change here also needs a new
// bh1730_integration_ms.
constexpr uint8_t bh1730_timing_38 = 0xDA;  // 38 cycles: 102.5696 ms
constexpr uint8_t bh1730_gain_x1 = 0x00;

constexpr float bh1730_integration_ms = 102.5696F;

struct Bh1730Register {
    uint8_t reg;
    uint8_t value;
};

constexpr Bh1730Register bh1730_init_sequence[] = {
    {bh1730_reg_control, bh1730_control_on},
    {bh1730_reg_timing, bh1730_timing_38},
    {bh1730_reg_gain, bh1730_gain_x1},
};

// Brackets one access with acquire and release.
class Bh1730Bus {
public:
    explicit Bh1730Bus(TavoHalI2cBusHandle* handle) : handle(handle) {
        tavo_check(handle);
        tavo_hal_i2c_acquire(handle);
    }
    ~Bh1730Bus() { tavo_hal_i2c_release(handle); }
    // A copy would release the same handle a second time.
    Bh1730Bus(const Bh1730Bus&) = delete;
    Bh1730Bus& operator=(const Bh1730Bus&) = delete;

    bool write(uint8_t reg, uint8_t value) {
        return tavo_hal_i2c_write_reg_8(handle, bh1730_address, bh1730_command | reg, value, bh1730_timeout_ms);
    }
    bool read(uint8_t reg, uint8_t* data, size_t size) {
        return tavo_hal_i2c_read_mem(handle, bh1730_address, bh1730_command | reg, data, size, bh1730_timeout_ms);
    }

private:
    TavoHalI2cBusHandle* handle;
};

bool bh1730_read_u16(TavoHalI2cBusHandle* handle, uint8_t reg, uint16_t* value) {
    tavo_check(value);
    uint8_t data[2];
    Bh1730Bus bus(handle);
    // Low byte first: 0x34, 0x12 becomes 0x1234. On failure `value` keeps its old content.
    if(!bus.read(reg, data, sizeof(data))) return false;
    *value = static_cast<uint16_t>(data[0] | data[1] << 8);
    return true;
}

// The data sheet's conversion for gain 1 and 102.5696 ms of integration.
float bh1730_lux_from_counts(uint16_t data0, uint16_t data1) {
    // Avoids dividing by zero in the ratio below.
    if(data0 == 0) return 0.0F;
    const float d0 = data0;
    const float d1 = data1;
    const float ratio = d1 / d0;
    float lux;
    // The ratio picks the segment. Counts 1000 and 400 give 0.4, so the second applies: 795 -
    // 343.6 = 451.4, or about 451.5 lux after the final scaling.
    if(ratio < 0.26F) {
        lux = 1.29F * d0 - 2.733F * d1;
    } else if(ratio < 0.55F) {
        lux = 0.795F * d0 - 0.859F * d1;
    } else if(ratio < 1.09F) {
        lux = 0.51F * d0 - 0.345F * d1;
    } else if(ratio < 2.13F) {
        lux = 0.276F * d0 - 0.13F * d1;
    } else {
        return 0.0F;
    }
    // The last segment dips just below zero right under its upper ratio.
    return std::max(0.0F, lux * 102.6F / bh1730_integration_ms);
}

} // namespace

bool bh1730_init(TavoHalI2cBusHandle* handle) {
    Bh1730Bus bus(handle);
    for(const Bh1730Register& r : bh1730_init_sequence) {
        // The first failure ends the sequence and leaves the later registers unwritten.
        if(!bus.write(r.reg, r.value)) return false;
    }
    return true;
}

bool bh1730_read_raw_data0(TavoHalI2cBusHandle* handle, uint16_t* value) {
    return bh1730_read_u16(handle, bh1730_reg_data0, value);
}

bool bh1730_read_raw_data1(TavoHalI2cBusHandle* handle, uint16_t* value) {
    return bh1730_read_u16(handle, bh1730_reg_data1, value);
}

bool bh1730_read_lux(TavoHalI2cBusHandle* handle, float* lux) {
    tavo_check(handle && lux);
    uint8_t data[4];
    {
        // The inner scope frees the bus before the conversion runs.
        Bh1730Bus bus(handle);
        // DATA1 at 0x16 directly follows the two bytes of DATA0 at 0x14, so one transfer fetches
        // both counts.
        if(!bus.read(bh1730_reg_data0, data, sizeof(data))) return false;
    }
    *lux = bh1730_lux_from_counts(static_cast<uint16_t>(data[0] | data[1] << 8),
                                  static_cast<uint16_t>(data[2] | data[3] << 8));
    return true;
}
