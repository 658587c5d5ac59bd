/*
 * Talks to the control socket as a client would and checks both the answers and what the commands
 * did to the simulated device. The fixture sets up the MCU model and registers the built-in
 * commands; each test body then runs inside with_client and sends one line at a time. Effects are
 * read directly from the simulated clock and from the backup SRAM.
 */
#include <gtest/gtest.h>

#include <string>

#include <sim/cpu_model.hpp>
#include <sim/host/control.hpp>
#include <sim/mcu/mcu.hpp>

#include "control_client.hpp"

namespace {

// A board folder whose path is longer than a socket address, a control socket in it, and this
// thread serving the core while a client talks from another.
class ControlTest : public controltest::BoardFixture {
protected:
    ControlTest()
        : BoardFixture(std::string(120, 'b'), [] {
              sim::mcu::mcu_init();
              sim::host::control_register_builtins();
          }) {}
};

TEST_F(ControlTest, BadCommandsGetOneLineErrorsAndKeepTheConnection) {
    controltest::with_client([this] {
        // One connection serves all rows, so an error that closed it would fail the rows after it;
        // the closing "clock hold" shows that commands still work after the over-long line.
        controltest::Client client(board_);
        const struct {
            std::string line;
            const char* answer;
        } rows[] = {
            {"frobnicate 1", "error: unknown command frobnicate"},
            {"clock", "error: usage: clock run|hold|advance MS"},
            {"clock advance soon", "error: usage: clock run|hold|advance MS"},
            {"reset now", "error: usage: reset"},
            {"nvm flag Bogus 1", "error: unknown flag Bogus"},
            {"nvm flag Debug 2", "error: usage: nvm flag NAME 0|1 | boot-mode NAME"},
            {"nvm boot-mode sideways", "error: unknown boot mode sideways"},
            {std::string(5000, 'x'), "error: line too long"},
            {"clock hold", "ok"},
        };
        for(const auto& row : rows) EXPECT_EQ(client.ask(row.line), row.answer) << row.line;
    });
}

TEST_F(ControlTest, ClockAdvanceAnswersOnceTimeGotThere) {
    controltest::with_client([this] {
        controltest::Client client(board_);
        // Taken before the command is sent. The answer may come only when simulated time has moved
        // by 25 ms, and the clock may have gone further by then, hence "at least".
        const uint64_t before = sim_clock_now_ns();
        EXPECT_EQ(client.ask("clock advance 25"), "ok");
        EXPECT_GE(sim_clock_now_ns() - before, 25 * sim::kNsPerMs);
    });
}

TEST_F(ControlTest, NvmCommandsWriteAValidRecord) {
    controltest::with_client([this] {
        controltest::Client client(board_);
        EXPECT_EQ(client.ask("nvm flag Debug 1"), "ok");
        EXPECT_EQ(client.ask("nvm boot-mode update"), "ok");
    });
    const uint8_t* r = sim::mcu::bkpsram_bytes();
    // The word is stored lowest byte first: 05 00 0B B0. The top byte is widened to unsigned
    // before the shift, since 0xB0 << 24 does not fit a signed int.
    EXPECT_EQ(r[0] | r[1] << 8 | r[2] << 16 | uint32_t(r[3]) << 24, 0xB00B0005U);
    EXPECT_EQ(r[4], 1);
    EXPECT_EQ(r[8], 1);   // flag 0, Debug
    EXPECT_EQ(r[12], 1);  // boot mode Update
}

}  // namespace
