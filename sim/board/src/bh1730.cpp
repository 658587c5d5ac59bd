// ROHM BH1730FVC: a command byte (CMD bit, transaction type, register address) sets the
// register pointer; writes and reads then go on from it, one register per byte. While powered
// with its ADC enabled the chip integrates for 2.7 ms x (256 - ITIME) and then latches both
// channels and sets ADC_VALID; the counts set through the control API are those of gain x1 and
// ITIME 0xDA (38 steps) and scale with the gain and the integration time (saturating). Before
// the first integration completes the data registers read 0.
#include "models.hpp"

#include <algorithm>
#include <array>

namespace sim::board {
namespace {

constexpr uint8_t kCmd = 0x80;
constexpr uint8_t kTransactionMask = 0x60;
constexpr uint8_t kSpecial = 0x60;
constexpr uint8_t kSoftReset = 0x04;
constexpr uint8_t kControl = 0x00;
constexpr uint8_t kGain = 0x07;
constexpr uint8_t kId = 0x12;
constexpr uint8_t kData0 = 0x14;
constexpr uint8_t kControlPower = 0x01;
constexpr uint8_t kControlAdcEn = 0x02;
constexpr uint8_t kControlAdcValid = 0x10;
constexpr uint8_t kControlOneTime = 0x08;
constexpr uint8_t kTiming = 0x01;
constexpr uint64_t kStepNs = 2800 * 964;  // one ITIME step: 964 internal clocks of 2.8 us, in ns
constexpr uint32_t kReferenceSteps = 256 - 0xDA;
constexpr uint32_t kGainFactor[4] = {1, 2, 64, 128};

constexpr std::array<uint8_t, 0x18> kReset = {
    0x00, 0xDA, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x70,
};

class Bh1730 : public sim::mcu::I2cDevice {
public:
    bool present = true;
    uint16_t data0 = 0;
    uint16_t data1 = 0;
    std::array<uint8_t, 0x18> regs = kReset;
    uint8_t pointer = 0;
    bool command_next = false;
    bool valid = false;
    uint16_t latched0 = 0, latched1 = 0;
    sim::EventId integration = 0;

    bool running() { return (regs[kControl] & (kControlPower | kControlAdcEn)) == (kControlPower | kControlAdcEn); }
    uint16_t scaled(uint16_t counts) {
        uint64_t v = uint64_t(counts) * kGainFactor[regs[kGain] & 3u] * (256u - regs[kTiming]) / kReferenceSteps;
        return uint16_t(std::min<uint64_t>(v, 0xFFFF));
    }
    // A new configuration starts a new integration; the last result stays until it ends.
    void restart() {
        if (integration) sim::cancel(integration);
        integration = 0;
        if (!running()) {
            valid = false;
            return;
        }
        integration = sim::schedule_in(kStepNs * (256u - regs[kTiming]), [this] {
            integration = 0;
            latched0 = scaled(data0);
            latched1 = scaled(data1);
            valid = true;
            if (!(regs[kControl] & kControlOneTime)) restart();
        });
    }

    bool start(bool read) override {
        command_next = !read;
        return present;
    }
    bool write(uint8_t byte) override {
        if (command_next) {
            command_next = false;
            if (!(byte & kCmd)) return false;
            if ((byte & kTransactionMask) == kSpecial) {
                if ((byte & 0x1F) == kSoftReset) {
                    regs = kReset;
                    restart();
                }
            } else {
                pointer = byte & 0x1F;
            }
            return true;
        }
        if (pointer <= kGain) {
            regs[pointer] = byte;
            if (pointer == kControl || pointer == kTiming || pointer == kGain) restart();
        }
        pointer++;
        return true;
    }
    uint8_t read() override { return value(pointer++); }
    uint8_t value(uint8_t reg) {
        if (reg == kControl) return regs[kControl] | (valid ? kControlAdcValid : 0);
        if (reg >= kData0 && reg < kData0 + 4) {
            if (!valid) return 0;
            uint16_t v = reg < kData0 + 2 ? latched0 : latched1;
            return uint8_t((reg & 1) ? v >> 8 : v);
        }
        return reg < regs.size() ? regs[reg] : 0;
    }
};

Bh1730& chip() {
    static Bh1730* c = new Bh1730;
    return *c;
}

}  // namespace

void light_init() { sim::mcu::i2c1_attach(kBh1730Address, &chip()); }

void light_set_counts(uint16_t data0, uint16_t data1) {
    chip().data0 = data0;
    chip().data1 = data1;
}

void light_set_present(bool present) { chip().present = present; }
uint8_t light_register(uint8_t reg) { return chip().value(reg); }

}  // namespace sim::board
