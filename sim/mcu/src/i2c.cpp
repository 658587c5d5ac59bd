// I2C1 as a master: CR2 starts address phases and chunks of NBYTES (with RELOAD or AUTOEND),
// TXDR and RXDR move bytes to and from the chip at the addressed slot (sim/mcu/buses.hpp), and
// the status flags follow as the reference manual describes them. Each byte takes nine clocks
// of the bus rate that TIMINGR gives.
#include "k31_i2c.h"
#include "models.hpp"
#include "sim/mcu/buses.hpp"
#include "sim/mcu/strict.hpp"

#include <map>

namespace sim::mcu {
namespace {

constexpr uint32_t kResetMask = RCC_APB1ENR1_I2C1EN;  // same bit in APB1RSTR1

// A transaction goes from Idle through Address to Transfer, then either to WaitReload (next
// chunk), to WaitEnd (software sends a stop or another start) or, with AUTOEND, back to Idle.
// Register writes and reads start the steps; after_byte() finishes them one byte time later, with
// event holding the pending step so that a reset can cancel it.
struct I2cModel {
    I2C_TypeDef regs;
    std::map<uint8_t, I2cDevice*> devices;
    bool stuck = false;
    enum class Phase { Idle, Address, Transfer, WaitReload, WaitEnd } phase = Phase::Idle;
    I2cDevice* device = nullptr;
    bool reading = false;
    // Bytes left in the current chunk, not in the whole transaction: each reload sets it again.
    uint32_t remaining = 0;
    sim::EventId event = 0;
    std::vector<I2cRecord> trace;
    std::vector<uint32_t> cr2_log;
    ClockGate gate{"I2C1", &RCC_TypeDef::APB1ENR1, &RCC_TypeDef::APB1RSTR1, kResetMask,
                   [this] { drop(); }};

    I2cModel();
    void drop();
    uint64_t byte_ns();
    void set(uint32_t flags) { regs.ISR.raw() |= flags; }
    void record(uint8_t byte) {
        // The byte joins the newest address phase's entry. If the trace was cleared in
        // mid-transfer there is no entry, and the byte is not recorded.
        if (!trace.empty()) trace.back().bytes.push_back(byte);
    }
    void clear(uint32_t flags) { regs.ISR.raw() &= ~flags; }
    void after_byte(std::function<void()> work);
    void start_address();
    void address_done();
    void begin_chunk(uint32_t cr2);
    void send(uint8_t byte);
    void receive();
    void end_chunk();
    void stop();
    void nack();
};

I2cModel& model() {
    static I2cModel* m = new I2cModel;
    return *m;
}

I2cModel::I2cModel() {
    regs.ISR.raw() = I2C_ISR_TXE;
    gate.cover(regs);
    regs.CR1.on_write([this](uint32_t old, uint32_t written) {
        // Only the change of PE from 1 to 0 resets; writing 0 again does nothing.
        if ((old & I2C_CR1_PE) && !(written & I2C_CR1_PE)) {
            // Software reset: the state machine and the flags go, configuration stays.
            if (event) sim::cancel(event);
            event = 0;
            if (device && phase != Phase::Idle) device->stop();
            phase = Phase::Idle;
            regs.ISR.raw() = I2C_ISR_TXE;
        }
        return written;
    });
    regs.CR2.on_write([this](uint32_t, uint32_t written) {
        keep_newest(cr2_log);
        cr2_log.push_back(written);
        // START and STOP are commands, not state: they are taken from the written value and read
        // back as 0.
        uint32_t stored = written & ~(I2C_CR2_START | I2C_CR2_STOP);
        // address_done() and end_chunk() read the address, RELOAD and AUTOEND from the register
        // when they run, so a later CR2 write can still change how the current chunk ends.
        regs.CR2.raw() = stored;
        if (!(regs.CR1.raw() & I2C_CR1_PE) || stuck) return stored;
        // From WaitEnd this is a repeated start: a new address phase with no stop before it.
        if ((written & I2C_CR2_START) && (phase == Phase::Idle || phase == Phase::WaitEnd)) {
            start_address();
        } else if (phase == Phase::WaitReload && (written & I2C_CR2_NBYTES)) {
            // A reload carries on without a new address phase, so the direction stays the one
            // latched in address_done().
            clear(I2C_ISR_TCR);
            begin_chunk(written);
        } else if ((written & I2C_CR2_STOP) && phase == Phase::WaitEnd) {
            clear(I2C_ISR_TC);
            after_byte([this] { stop(); });
        }
        return stored;
    });
    regs.ISR.on_write([](uint32_t old, uint32_t) { return old; });
    regs.ISR.on_read([this](uint32_t& v) {
        settle_if(event != 0);
        // BUSY is added only to the value read. The stored flags stay true to the state machine
        // and show again once stuck is cleared.
        return stuck ? v | I2C_ISR_BUSY : v;
    });
    regs.ICR.on_write([this](uint32_t, uint32_t written) {
        clear(written & (I2C_ICR_NACKCF | I2C_ICR_STOPCF | I2C_ICR_BERRCF | I2C_ICR_ARLOCF));
        return 0u;
    });
    regs.TXDR.on_write([this](uint32_t, uint32_t written) {
        uint8_t byte = uint8_t(written);
        // Without TXIS the byte is kept in the register but not sent.
        if (phase == Phase::Transfer && !reading && (regs.ISR.raw() & I2C_ISR_TXIS)) send(byte);
        return uint32_t(byte);
    });
    regs.RXDR.on_read([this](uint32_t& v) {
        // Reading RXDR drives reception: the next byte is fetched only after this one is taken,
        // and taking the last one ends the chunk. A read without RXNE has no effect on the
        // transfer.
        if (regs.ISR.raw() & I2C_ISR_RXNE) {
            clear(I2C_ISR_RXNE);
            if (--remaining > 0) {
                receive();
            } else {
                end_chunk();
            }
        }
        return v;
    });
}

// The reset: the transaction in progress goes (the gate restores the registers).
void I2cModel::drop() {
    if (event) sim::cancel(event);
    event = 0;
    if (device && phase != Phase::Idle) device->stop();
    device = nullptr;
    phase = Phase::Idle;
}

uint64_t I2cModel::byte_ns() {
    uint32_t t = regs.TIMINGR.raw();
    // Each field counts from zero, so one is added. With PRESC 0, SCLL and SCLH both 0x13 and a 4
    // MHz clock, a period is 40 clocks or 10000 ns, and a byte takes 90000 ns. A TIMINGR of 0
    // gives 2500 ns a period.
    uint64_t presc = (t >> 28) + 1, scll = (t & 0xFFu) + 1, sclh = ((t >> 8) & 0xFFu) + 1;
    uint64_t hz = rcc_hclk_hz() ? rcc_hclk_hz() : 4000000u;
    uint64_t period_ns = t ? (scll + sclh) * presc * 1000000000u / hz : 2500u;
    return 9 * period_ns;
}

void I2cModel::after_byte(std::function<void()> work) {
    event = sim::schedule_in(byte_ns(), [this, work = std::move(work)] {
        // Cleared before the work runs, because the work may schedule the next step; clearing
        // afterwards would lose that step's id and leave it impossible to cancel.
        event = 0;
        work();
    });
}

void I2cModel::start_address() {
    clear(I2C_ISR_TC);
    set(I2C_ISR_BUSY);
    phase = Phase::Address;
    after_byte([this] { address_done(); });
}

void I2cModel::address_done() {
    uint32_t cr2 = regs.CR2.raw();
    // A 7-bit address sits in SADD one bit up: a field of 0xA0 addresses slot 0x50.
    uint8_t address = uint8_t((cr2 & I2C_CR2_SADD) >> 1) & 0x7Fu;
    reading = cr2 & I2C_CR2_RD_WRN;
    auto it = devices.find(address);
    // Without both lines on the pins the chips never see the address: nobody acknowledges.
    bool wired = pin_routes(Signal::I2c1Scl) && pin_routes(Signal::I2c1Sda);
    device = it == devices.end() || !wired ? nullptr : it->second;
    bool acked = device && device->start(reading);
    keep_newest(trace);
    // Recorded before the acknowledge is checked, so failed address phases are in the trace too.
    trace.push_back(I2cRecord{address, reading, acked, {}});
    if (!acked) return nack();
    begin_chunk(cr2);
}

void I2cModel::begin_chunk(uint32_t cr2) {
    phase = Phase::Transfer;
    remaining = (cr2 & I2C_CR2_NBYTES) >> I2C_CR2_NBYTES_Pos;
    // With NBYTES 0 no data moves: the address alone is tested, and the chunk ends as RELOAD and
    // AUTOEND say.
    if (remaining == 0) return end_chunk();
    if (reading) {
        receive();
    } else {
        set(I2C_ISR_TXIS);
    }
}

void I2cModel::send(uint8_t byte) {
    clear(I2C_ISR_TXIS | I2C_ISR_TXE);
    after_byte([this, byte] {
        set(I2C_ISR_TXE);
        bool acked = device->write(byte);
        // A byte that the chip refuses is recorded as well.
        record(byte);
        if (!acked) return nack();
        if (--remaining > 0) {
            set(I2C_ISR_TXIS);
        } else {
            end_chunk();
        }
    });
}

void I2cModel::receive() {
    after_byte([this] {
        regs.RXDR.raw() = device->read();
        record(uint8_t(regs.RXDR.raw()));
        set(I2C_ISR_RXNE);
    });
}

void I2cModel::end_chunk() {
    uint32_t cr2 = regs.CR2.raw();
    // RELOAD is tested first and so overrides AUTOEND when both are set.
    if (cr2 & I2C_CR2_RELOAD) {
        phase = Phase::WaitReload;
        set(I2C_ISR_TCR);
    } else if (cr2 & I2C_CR2_AUTOEND) {
        // The phase stays Transfer until the stop is out, so a START written meanwhile is not
        // taken.
        after_byte([this] { stop(); });
    } else {
        phase = Phase::WaitEnd;
        set(I2C_ISR_TC);
    }
}

void I2cModel::stop() {
    if (device) device->stop();
    device = nullptr;
    phase = Phase::Idle;
    clear(I2C_ISR_BUSY | I2C_ISR_TXIS);
    set(I2C_ISR_STOPF | I2C_ISR_TXE);
}

// A byte or address without acknowledge: the master sends a stop by itself.
void I2cModel::nack() {
    set(I2C_ISR_NACKF);
    // Software finds both NACKF and STOPF set, and the rest of the chunk is dropped.
    stop();
}

}  // namespace

// The model keeps the bare pointer and does not own the device. A second attach at the same
// address replaces the first.
void i2c1_attach(uint8_t address, I2cDevice* device) { model().devices[address] = device; }
// Affects later address phases only: a transfer under way still uses its device until the stop, so
// the device must live that long.
void i2c1_detach(uint8_t address) { model().devices.erase(address); }
void i2c1_set_stuck_busy(bool stuck) { model().stuck = stuck; }
const std::vector<I2cRecord>& i2c1_trace() { return model().trace; }
const std::vector<uint32_t>& i2c1_cr2_log() { return model().cr2_log; }
void i2c1_clear_trace() {
    model().trace.clear();
    model().cr2_log.clear();
}

}  // namespace sim::mcu

I2C_TypeDef* k31_i2c1(void) { return &sim::mcu::model().regs; }
