/*
 * Drives the I2C and SPI layers against simulated controllers and checks what reaches the bus, how
 * failures come back and what state a release leaves. A body typically attaches a chip model or
 * sets a fault, acquires the bus handle, transfers and releases, then looks at registers, traces
 * or the bytes the chip took. Attached models and the logs their callbacks fill are static, so
 * they outlive the body. Misuse of the acquire and release order ends the process, so those cases
 * run as death tests.
 */
#include <gtest/gtest.h>

#include <vector>

#include <k31_mcu.h>
#include <sim/cpu.h>
#include <sim/mcu/buses.hpp>
#include <sim/mcu/strict.hpp>

#include "board_fixture.hpp"
#include "tavo_hal_cortex.h"
#include "tavo_hal_i2c_config.h"
#include "tavo_hal_resources.h"
#include "tavo_hal_spi_config.h"
#include "tavo_kernel.h"
#include "tavo_thread.h"

namespace {

using ::testing::ExitedWithCode;

// This is the 7-bit address, as the model is attached with it. The driver takes it shifted left by
// one, here 0xA0.
constexpr uint8_t sink_address = 0x50;

// A chip that takes every byte.
struct Sink : sim::mcu::I2cDevice {
    // Bytes pile up over transfers and include the register byte, so a test compares the whole
    // history.
    std::vector<uint8_t> got;
    bool start(bool) override { return true; }
    bool write(uint8_t byte) override {
        got.push_back(byte);
        return true;
    }
    uint8_t read() override { return 0; }
};

// What one write to CR2 should hold for one part of a long transfer.
struct Chunk {
    uint32_t nbytes;
    bool start;
    bool reload;
    bool autoend;
};

TEST(I2cTest, LongWriteGoesIn255ByteChunksWithReload) {
    boardtest::run([] {
        static Sink sink;
        sim::mcu::i2c1_attach(sink_address, &sink);
        // NBYTES is an eight-bit field, so 600 bytes need three parts: 255, 255 and 90.
        std::vector<uint8_t> data(600);
        for(size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
        tavo_hal_i2c_acquire(&tavo_hal_i2c_handle_1);
        // Cleared after the acquire, so that the entries counted below come from the transfer
        // alone.
        sim::mcu::i2c1_clear_trace();
        EXPECT_TRUE(tavo_hal_i2c_tx(&tavo_hal_i2c_handle_1, sink_address << 1, data.data(), data.size(), 100));
        tavo_hal_i2c_release(&tavo_hal_i2c_handle_1);

        // Only the first part may carry START, since a second one would put a repeated start in
        // the middle of the data. RELOAD holds the transfer open for the next part, and AUTOEND on
        // the last one sends the stop.
        const Chunk expected[] = {{255, true, true, false}, {255, false, true, false}, {90, false, false, true}};
        const auto& log = sim::mcu::i2c1_cr2_log();
        ASSERT_EQ(log.size(), 3U);
        for(size_t i = 0; i < 3; i++) {
            const std::string where = "chunk " + std::to_string(i);  // no gtest trace on a core thread
            EXPECT_EQ((log[i] & I2C_CR2_NBYTES) >> I2C_CR2_NBYTES_Pos, expected[i].nbytes) << where;
            EXPECT_EQ((log[i] & I2C_CR2_START) != 0, expected[i].start) << where;
            EXPECT_EQ((log[i] & I2C_CR2_RELOAD) != 0, expected[i].reload) << where;
            EXPECT_EQ((log[i] & I2C_CR2_AUTOEND) != 0, expected[i].autoend) << where;
            EXPECT_EQ(log[i] & I2C_CR2_SADD, static_cast<uint32_t>(sink_address << 1)) << where;
        }
        EXPECT_EQ(sink.got, data);
        // The three parts must still show as one transfer on the bus.
        ASSERT_EQ(boardtest::i2c_records().size(), 1U);
    });
}

TEST(I2cTest, ReadIsNotStartedWhenTheWriteFails) {
    boardtest::run([] {
        tavo_hal_i2c_acquire(&tavo_hal_i2c_handle_1);
        const uint8_t reg = 0;
        uint8_t value = 0xAA;
        // Nothing answers at 0x42, so the register write is not acknowledged. The single record
        // below is that write, and value keeps its 0xAA because no read followed.
        EXPECT_FALSE(tavo_hal_i2c_trx(&tavo_hal_i2c_handle_1, 0x42 << 1, &reg, 1, &value, 1, 50));
        tavo_hal_i2c_release(&tavo_hal_i2c_handle_1);
        const auto records = boardtest::i2c_records();
        ASSERT_EQ(records.size(), 1U);
        EXPECT_FALSE(records[0].read);
        EXPECT_FALSE(records[0].acked);
        EXPECT_EQ(value, 0xAA);
    });
}

// The chip refuses the last byte: the write fails, and the next one is not affected.
TEST(I2cTest, RefusedLastByteFailsTheWrite) {
    boardtest::run([] {
        struct Picky : Sink {
            bool write(uint8_t byte) override {
                // The byte is stored before it is refused, which is why 0xEE appears among the
                // bytes compared at the end.
                Sink::write(byte);
                return byte != 0xEE;
            }
        };
        static Picky picky;
        sim::mcu::i2c1_attach(sink_address, &picky);
        tavo_hal_i2c_acquire(&tavo_hal_i2c_handle_1);
        // The last byte is the hard case: the driver has already handed everything over when the
        // refusal arrives, so it must look for it before reporting success.
        EXPECT_FALSE(tavo_hal_i2c_write_reg_8(&tavo_hal_i2c_handle_1, sink_address << 1, 0x01, 0xEE, 50));
        EXPECT_TRUE(tavo_hal_i2c_write_reg_8(&tavo_hal_i2c_handle_1, sink_address << 1, 0x01, 0x02, 50));
        tavo_hal_i2c_release(&tavo_hal_i2c_handle_1);
        EXPECT_EQ(picky.got, (std::vector<uint8_t>{0x01, 0xEE, 0x01, 0x02}));
    });
}

TEST(I2cTest, StuckBusTimesOut) {
    boardtest::run([] {
        sim::mcu::i2c1_set_stuck_busy(true);
        tavo_hal_i2c_acquire(&tavo_hal_i2c_handle_1);
        const uint8_t byte = 0;
        const uint64_t before = sim_clock_now_ns();
        EXPECT_FALSE(tavo_hal_i2c_tx(&tavo_hal_i2c_handle_1, 0x29 << 1, &byte, 1, 50));
        // 50 ms is 50,000,000 ns. Only the lower bound is checked: the driver may not give up
        // early.
        EXPECT_GE(sim_clock_now_ns() - before, 50000000U);
        tavo_hal_i2c_release(&tavo_hal_i2c_handle_1);
        // The bus never came free, so no transfer may have begun.
        EXPECT_TRUE(boardtest::i2c_records().empty());
    });
}

// A time-out whose microseconds do not fit 32 bits still lasts as long as it says.
TEST(I2cTest, LongTimeOutDoesNotWrap) {
    boardtest::run([] {
        sim::mcu::i2c1_set_stuck_busy(true);
        tavo_hal_i2c_acquire(&tavo_hal_i2c_handle_1);
        const uint8_t byte = 0;
        const uint32_t timeout_ms = 4294968;  // x 1000 wraps to 32 in 32 bits
        const uint64_t before = sim_clock_now_ns();
        EXPECT_FALSE(tavo_hal_i2c_tx(&tavo_hal_i2c_handle_1, 0x29 << 1, &byte, 1, timeout_ms));
        // The product needs 64 bits. The wait is some 71 minutes, but of simulated time.
        EXPECT_GE(sim_clock_now_ns() - before, uint64_t(timeout_ms) * 1000000U);
        tavo_hal_i2c_release(&tavo_hal_i2c_handle_1);
    });
}

// Between acquire and release the bus is clocked; afterwards it is off, in reset, pins analog.
TEST(I2cTest, ReleaseLeavesTheBusOffAndThePinsAnalog) {
    boardtest::run([] {
        const uint32_t i2c1 = RCC_APB1ENR1_I2C1EN;
        tavo_hal_i2c_acquire(&tavo_hal_i2c_handle_1);
        EXPECT_EQ(RCC->APB1ENR1.read() & i2c1, i2c1);
        // A release puts the controller in reset, so the timing has to be in place again after
        // each acquire.
        EXPECT_EQ(I2C1->TIMINGR.read(), 0x10F02A89U);
        tavo_hal_i2c_release(&tavo_hal_i2c_handle_1);
        EXPECT_EQ(RCC->APB1ENR1.read() & i2c1, 0U);
        // The enable mask also serves for the reset register, because I2C1 has the same bit
        // position in both.
        EXPECT_EQ(RCC->APB1RSTR1.read() & i2c1, i2c1);
        // MODER holds two bits for each pin, so a shift of 18 picks out pin 9.
        EXPECT_EQ((gpio_i2c_sda.port->MODER.read() >> 18) & 3U, GPIO_MODER_ANALOG);
    });
}

// A second acquire from the holder blocks on the bus mutex (it is not recursive).
TEST(I2cTest, SecondAcquireBlocks) {
    boardtest::run([] {
        // Static because the blocked thread still exists when the body returns, and must not refer
        // to a local that is gone.
        static bool second_acquired;
        TavoThread* t = tavo_thread_alloc_ex("twice", 4096, [](void*) -> int32_t {
            tavo_hal_i2c_acquire(&tavo_hal_i2c_handle_1);
            tavo_hal_i2c_acquire(&tavo_hal_i2c_handle_1);
            second_acquired = true;
            return 0;
        }, nullptr);
        tavo_thread_start(t);
        tavo_delay_ms(100);
        EXPECT_FALSE(second_acquired);
    });
}

struct Misuse {
    const char* name;
    void (*steps)();
};
// Each row breaks a single rule. The time-out row acquires the bus first, so that only the zero
// time-out can be what stops it.
const Misuse misuse[] = {
    {"release when not current", [] { tavo_hal_i2c_release(&tavo_hal_i2c_handle_1); }},
    {"transfer without acquire", [] {
         const uint8_t b = 0;
         tavo_hal_i2c_tx(&tavo_hal_i2c_handle_1, 0x52, &b, 1, 50);
     }},
    {"time-out 0", [] {
         const uint8_t b = 0;
         tavo_hal_i2c_acquire(&tavo_hal_i2c_handle_1);
         tavo_hal_i2c_tx(&tavo_hal_i2c_handle_1, 0x52, &b, 1, 0);
     }},
    {"SPI release when not current", [] { tavo_hal_spi_release(&tavo_hal_spi_bus_handle_back_display); }},
};

TEST(BusDeathTest, Misuse) {
    for(const Misuse& m : misuse) {
        SCOPED_TRACE(m.name);
        // The steps run in a child process, which must exit with code 3 and print the check's
        // message; nothing a case leaves behind reaches the next one.
        EXPECT_EXIT(boardtest::run(m.steps), ExitedWithCode(3), "tavo_check failed");
    }
}

TEST(SpiTest, BytesGoOutWithChipSelectLowAndReleaseResets) {
    boardtest::run([] {
        static std::vector<std::pair<uint8_t, bool>> seen;
        // The pin is sampled as each frame arrives; a look after the transfer would find chip
        // select already high again.
        sim::mcu::spi1_attach([](const sim::mcu::SpiFrame& f) {
            seen.emplace_back(uint8_t(f.data), sim::mcu::pin_level(sim::mcu::pin_of('A', 6)));
        });
        const uint8_t bytes[] = {1, 2, 3};
        tavo_hal_spi_acquire(&tavo_hal_spi_bus_handle_back_display);
        EXPECT_TRUE(tavo_hal_spi_bus_tx(&tavo_hal_spi_bus_handle_back_display, bytes, sizeof(bytes), 100));
        tavo_hal_spi_release(&tavo_hal_spi_bus_handle_back_display);
        const std::vector<std::pair<uint8_t, bool>> expected = {{1, false}, {2, false}, {3, false}};
        EXPECT_EQ(seen, expected);
        EXPECT_TRUE(sim::mcu::pin_level(sim::mcu::pin_of('A', 6)));
        EXPECT_EQ(RCC->APB2RSTR.read() & RCC_APB2ENR_SPI1EN, RCC_APB2ENR_SPI1EN);
        EXPECT_EQ(RCC->APB2ENR.read() & RCC_APB2ENR_SPI1EN, 0U);
    });
}

// Written twice as fast as they leave, frames fill the FIFO and leave back to back, each
// reaching the chip when its last bit has gone; a write into the full FIFO is lost and said so,
// and a poll of TXC ends as the last frame does.
TEST(SpiTest, AFullFifoLosesTheWriteAndItsFramesLeaveBackToBack) {
    boardtest::run([] {
        static std::vector<std::pair<uint32_t, uint64_t>> seen;
        sim::mcu::spi1_attach([](const sim::mcu::SpiFrame& f) { seen.emplace_back(f.data, sim_clock_now_ns()); });
        tavo_hal_spi_acquire(&tavo_hal_spi_bus_handle_back_display);
        constexpr uint32_t kWritten = 40;
        // These writes go straight to the register without waiting for TXP, as the driver's own
        // transfer would not let the FIFO overflow.
        for(uint32_t i = 0; i < kWritten; i++) SPI1->TXDR = i;
        EXPECT_TRUE(sim::mcu::take_diagnostics("SPI1: TXDR written while TXP is clear (lost)"));
        while(!(SPI1->SR.read() & SPI_SR_TXC)) {
        }
        // Taken before the release, so that it marks the moment the poll saw TXC and nothing
        // later.
        const uint64_t polled_to = sim_clock_now_ns();
        tavo_hal_spi_release(&tavo_hal_spi_bus_handle_back_display);
        ASSERT_GT(seen.size(), 17U);
        ASSERT_LT(seen.size(), kWritten);
        const uint64_t frame_ns = seen[1].second - seen[0].second;
        EXPECT_GT(frame_ns, 0U);
        for(uint32_t i = 1; i < seen.size(); i++) {
            // The values need only rise, not follow on by one, because the lost writes leave gaps
            // in the numbering.
            EXPECT_GT(seen[i].first, seen[i - 1].first) << i;
            // Measured from the first frame with the first gap as the unit, so one idle moment
            // anywhere would put every later frame off.
            EXPECT_EQ(seen[i].second, seen[0].second + i * frame_ns) << i;
        }
        EXPECT_EQ(polled_to, seen.back().second);
    });
}

TEST(SpiTest, StalledControllerTimesOut) {
    boardtest::run([] {
        sim::mcu::spi1_set_stalled(true);
        const uint8_t byte = 0;
        tavo_hal_spi_acquire(&tavo_hal_spi_bus_handle_back_display);
        const uint64_t before = sim_clock_now_ns();
        EXPECT_FALSE(tavo_hal_spi_bus_tx(&tavo_hal_spi_bus_handle_back_display, &byte, 1, 100));
        EXPECT_GE(sim_clock_now_ns() - before, 100000000U);
        // A failed transfer leaves the bus held, so the release is still the caller's to make.
        tavo_hal_spi_release(&tavo_hal_spi_bus_handle_back_display);
    });
}

} // namespace
