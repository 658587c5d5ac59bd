// The model side of I2C1 and SPI1: the board's chips join the buses here. Host code; runs on
// the core.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::mcu {

// A chip on I2C1. `address` is the 7-bit address it answers. Each transaction starts with
// start(read) (a repeated start calls it again without stop); false is a NACK of the address.
// write() returns the chip's acknowledge of the byte; read() gives the next byte.
class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    virtual bool start(bool read) = 0;
    virtual bool write(uint8_t byte) = 0;
    virtual uint8_t read() = 0;
    virtual void stop() {}
};

void i2c1_attach(uint8_t address, I2cDevice* device);
void i2c1_detach(uint8_t address);
// A bus that another master or a stuck slave holds: BUSY stays set and START does nothing.
void i2c1_set_stuck_busy(bool stuck);

// What went over the bus, for tests: each address phase (start or repeated start) opens a
// record; bytes acknowledged or not are kept.
struct I2cRecord {
    uint8_t address;
    bool read;
    bool acked;           // the address was acknowledged
    std::vector<uint8_t> bytes;
};
const std::vector<I2cRecord>& i2c1_trace();
// Every value written to CR2, in order.
const std::vector<uint32_t>& i2c1_cr2_log();
void i2c1_clear_trace();

// A frame SPI1 shifted out with the controller's settings: `bits` of `data` (1-32), the bit
// order and the clock mode (polarity, phase).
struct SpiFrame {
    uint32_t data;
    uint8_t bits;
    bool lsb_first;
    bool cpol;
    bool cpha;
    bool wire_bit(uint32_t i) const;  // the i-th bit to leave on MOSI
};
// Listeners sample their chip-select and data/command pins themselves.
using SpiListener = std::function<void(const SpiFrame& frame)>;

// A chip's SPI input: it counts bits from its chip select and latches a byte every eight, in
// the bit order it takes, sampling on the edge its clock modes use; a frame in a mode it does
// not accept is sampled on the wrong edge and latches garbage (diagnosed once).
class SpiBitReceiver {
public:
    using ModeCheck = bool (*)(bool cpol, bool cpha);
    SpiBitReceiver(std::string name, ModeCheck accepts, bool msb_first = true)
        : name_(std::move(name)), cpol_cpha_ok_(accepts), msb_first_(msb_first) {}
    void deselect();
    void frame(const SpiFrame& frame, void (*byte)(uint8_t));

private:
    std::string name_;
    ModeCheck cpol_cpha_ok_;
    bool msb_first_;
    uint32_t count_ = 0;
    uint8_t shift_ = 0;
    bool last_ = false;
};
void spi1_attach(SpiListener listener);
// The controller never gets room in its FIFO nor completes: a transfer can only time out.
void spi1_set_stalled(bool stalled);

}  // namespace sim::mcu
