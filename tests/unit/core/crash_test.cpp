/*
 * Makes firmware code crash in a thread, an interrupt, a log handler and a C++ runtime abort, then
 * checks the printed report and the exit status 3 of the halt. Each crashing body runs through
 * tavotest::run under EXPECT_EXIT, so the crash ends a child process and its error output is
 * matched against a pattern. The kernel test needs no crash: it compares delays with the tick
 * count and, inside an interrupt, with the simulated clock, and checks what the kernel reports
 * around critical sections.
 */
#include <exception>
#include <string>

#include <gmock/gmock.h>

#include <sim/cpu.h>

#include "core_fixture.hpp"
#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_mutex.h"

namespace {

// The report of a failed check in the thread "Gui", in order, then the halt with status 3.
const char* const thread_report =
    "\r\n\033\\[0;31m\\[CRASH\\]\\[Gui\\] tavo_check failed"
    "\r\n\tr0 : [0-9a-f]+\r\n\tr1 : [0-9a-f]+\r\n\tr2 : [0-9a-f]+\r\n\tr3 : [0-9a-f]+"
    "\r\n\tr4 : [0-9a-f]+\r\n\tr5 : [0-9a-f]+\r\n\tr6 : [0-9a-f]+\r\n\tr7 : 0\r\n\tr8 : 0"
    "\r\n\tr9 : 0\r\n\tr10 : 0\r\n\tr11 : 0\r\n\tlr : [0-9a-f]+"
    "\r\n\tstack watermark: [0-9]+"
    "\r\n\t     heap total: 2455464\r\n\t      heap free: [0-9]+\r\n\t heap watermark: [0-9]+\r\n\n"
    "No additional crash handler defined.\r\n"
    "\r\nSystem halted. Connect debugger for more info\r\n\033\\[0m\r\n$";

// The join holds the calling thread until the crash ends the process, so the body cannot return
// normally before the report is out.
void crash_in_gui() {
    TavoThread* gui = tavotest::spawn("Gui", TavoThreadPriorityHigh, [] { tavo_check(1 + 1 == 3); });
    tavo_thread_join(gui);
}

// The pattern ends in $, so any output after the halt message fails the match.
TEST(CrashDeathTest, ThreadReportInOrderThenHalt) {
    EXPECT_EXIT(tavotest::run(crash_in_gui), ::testing::ExitedWithCode(3), thread_report);
}

// The repeated group accepts only lines that start with a tab and l or r, the register lines. A
// stack watermark line before the heap total would therefore break the match.
TEST(CrashDeathTest, InterruptReportHasNoWatermark) {
    EXPECT_EXIT(tavotest::run([] { tavotest::run_in_isr([] { tavo_crash("from isr"); }); }),
                ::testing::ExitedWithCode(3),
                "\\[CRASH\\]\\[ISR WWDG\\] from isr\r\n\tr0 : [^\n]*\n(\t[lr][^\n]*\n)*\t     heap total");
}

// The report gets through while a thread holds the log mutex: here the crashing thread itself,
// inside a log handler.
TEST(CrashDeathTest, ReportGetsPastTheLogMutex) {
    EXPECT_EXIT(tavotest::run([] {
                    static bool crashed;
                    tavo_log_add_handler(TavoLogHandler{[](const uint8_t*, size_t, void*) {
                                                            // The report is logged too and can come back into
                                                            // this handler. The flag lets those calls return, so
                                                            // the handler crashes once.
                                                            if(crashed) return;
                                                            crashed = true;
                                                            tavo_crash(nullptr);
                                                        },
                                                        nullptr});
                    tavo_log_print_format(TavoLogLevelInfo, "Tag", "line");
                }),
                ::testing::ExitedWithCode(3),
                "\\[CRASH\\]\\[test\\] Fatal Error\r\n\tr0 .*System halted. Connect debugger for more info");
}

// A runtime error of the C++ library (its terminate handler aborts) is a firmware crash too.
TEST(CrashDeathTest, LibraryAbortEndsInTheCrashReport) {
    EXPECT_EXIT(tavotest::run([] { std::terminate(); }), ::testing::ExitedWithCode(3),
                "\\[CRASH\\]\\[test\\] AbortHandler\r\n\tr0 .*System halted");
}

// A crash inside the report goes straight to the halt.
TEST(CrashDeathTest, SecondCrashHalts) {
    // The handler crashes when the heap total line passes through it. The stack watermark comes
    // earlier in the report and must be there, while the second message and the halt text must
    // not, although the exit status is still 3.
    EXPECT_EXIT(tavotest::run([] {
                    tavo_log_add_handler(TavoLogHandler{[](const uint8_t* data, size_t size, void*) {
                                                            if(std::string(reinterpret_cast<const char*>(data), size)
                                                                   .find("heap total") != std::string::npos) {
                                                                tavo_crash("in the report");
                                                            }
                                                        },
                                                        nullptr});
                    tavo_crash("first");
                }),
                ::testing::ExitedWithCode(3),
                ::testing::AllOf(::testing::HasSubstr("[test] first"), ::testing::HasSubstr("stack watermark"),
                                 ::testing::Not(::testing::HasSubstr("in the report")),
                                 ::testing::Not(::testing::HasSubstr("System halted"))));
}

TEST(Kernel, TimeAndCriticalSections) {
    tavotest::run([] {
        EXPECT_EQ(tavo_kernel_get_tick_frequency(), 1000u);
        EXPECT_EQ(tavo_ms_to_ticks(25), 25u);
        EXPECT_TRUE(tavo_kernel_is_running());
        EXPECT_FALSE(tavo_kernel_is_irq_or_masked());
        const uint32_t start = tavo_get_tick();
        tavo_delay_ms(10);
        // The 10 ms delay moves the count by 11 ticks, one more than asked. The delay of 0 below
        // adds none, so the difference stays 11.
        EXPECT_EQ(tavo_get_tick() - start, 11u);
        tavo_delay_ms(0);
        EXPECT_EQ(tavo_get_tick() - start, 11u);
        {
            TavoCriticalGuard guard;
            EXPECT_FALSE(tavo_kernel_is_irq_or_masked());  // the kernel's mask, not PRIMASK
        }
        tavotest::run_in_isr([] {
            // In an interrupt a delay spins on the cycle counter.
            const uint64_t before = sim_clock_now_ns();
            tavo_delay_ms(3);
            // 3 ms are 3,000,000 ns; the upper bound leaves 100,000 ns for the overhead of the
            // spin.
            EXPECT_GE(sim_clock_now_ns() - before, 3000000u);
            EXPECT_LT(sim_clock_now_ns() - before, 3100000u);
            EXPECT_TRUE(tavo_kernel_is_irq_or_masked());
            // Enter fills the info that exit needs, so both calls must get the same one.
            TavoCriticalInfo info;
            __tavo_critical_enter(&info);
            EXPECT_TRUE(info.from_isr);
            __tavo_critical_exit(&info);
        });
    });
}

}  // namespace
