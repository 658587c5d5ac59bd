/*
 * Checks interrupt installation, priorities and names, then how faults and clock-security events
 * are reported. Tests raise an interrupt by setting it pending or injecting an event, and call
 * sim_cpu_preempt to give the simulated core a point at which to take it. Fault tests set up the
 * MPU and the fault handlers first, then provoke a genuine host fault on the test thread and match
 * the whole crash text. Handlers report back through plain globals, mostly the counters that count
 * increments.
 */
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <task.h>

#include <k31_ll.h>
#include <sim/mcu/mcu.hpp>

#include "tavo_fixture.hpp"
#include "tavo_hal_clock.h"
#include "tavo_hal_interrupt.h"
#include "tavo_hal_mpu.h"
#include "tavo_kernel.h"

namespace {

using ::testing::ExitedWithCode;

int kami_runs;
int normal_runs;

void count(void* counter) {
    ++*static_cast<int*>(counter);
}

TEST(InterruptTest, KamiSamaBeforeTheSchedulerNormalAfter) {
    tavotest::run_hal(
        [] {
            tavo_hal_interrupt_set_isr(TavoHalInterruptIdUsart2, count, &normal_runs);
            // Both handlers were installed without a priority. The one installed before the
            // scheduler started got 4, the later one 10, and a lower number is more urgent on this
            // core.
            EXPECT_EQ(NVIC_GetPriority(USART1_IRQn), 4U);
            EXPECT_EQ(NVIC_GetPriority(USART2_IRQn), 10U);
            EXPECT_EQ(NVIC_GetEnableIRQ(USART2_IRQn), 1U);

            // Kernel critical sections mask Normal, never KamiSama.
            taskENTER_CRITICAL();
            NVIC_SetPendingIRQ(USART1_IRQn);
            NVIC_SetPendingIRQ(USART2_IRQn);
            // USART1 runs here, inside the critical section. USART2 stays pending and runs as soon
            // as the section is left.
            sim_cpu_preempt();
            EXPECT_EQ(kami_runs, 1);
            EXPECT_EQ(normal_runs, 0);
            taskEXIT_CRITICAL();
            EXPECT_EQ(normal_runs, 1);

            // Removing leaves the line disabled and not pending; installing again works.
            NVIC_DisableIRQ(USART1_IRQn);
            // The line was disabled first, so this stays pending without running, and removing the
            // handler has to clear it.
            NVIC_SetPendingIRQ(USART1_IRQn);
            tavo_hal_interrupt_set_isr(TavoHalInterruptIdUsart1, nullptr, nullptr);
            EXPECT_EQ(NVIC_GetEnableIRQ(USART1_IRQn), 0U);
            EXPECT_EQ(NVIC_GetPendingIRQ(USART1_IRQn), 0U);
            tavo_hal_interrupt_set_isr_ex(TavoHalInterruptIdUsart1, TavoHalInterruptPriorityKamiSama, count, &kami_runs);
            tavo_hal_interrupt_set_isr_ex(TavoHalInterruptIdUsart6, TavoHalInterruptPriorityLowest, count, &normal_runs);
            // Lowest is still more urgent than SysTick at 15.
            EXPECT_EQ(NVIC_GetPriority(USART6_IRQn), 13U);
            // The kernel programs SysTick's level; the priority register reads it back.
            EXPECT_EQ(NVIC_GetPriority(SysTick_IRQn), 15U);
        },
        [] { tavo_hal_interrupt_set_isr(TavoHalInterruptIdUsart1, count, &kami_runs); });
}

// No report field is needed, because each row must end in the same failed check.
struct Misuse {
    const char* name;
    void (*steps)();
};

const Misuse misuse[] = {
    {"install over a handler", [] {
         tavo_hal_interrupt_set_isr(TavoHalInterruptIdUsart1, count, &kami_runs);
         tavo_hal_interrupt_set_isr(TavoHalInterruptIdUsart1, count, &kami_runs);
     }},
    {"priority 4", [] { tavo_hal_interrupt_set_isr_ex(TavoHalInterruptIdRcc, static_cast<TavoHalInterruptPriority>(4), count, nullptr); }},
    {"priority 5", [] { tavo_hal_interrupt_set_isr_ex(TavoHalInterruptIdRcc, static_cast<TavoHalInterruptPriority>(5), count, nullptr); }},
    {"id out of range", [] { tavo_hal_interrupt_set_isr(TavoHalInterruptIdMax, count, nullptr); }},
    {"vector without a handler", [] {
         // Enables the line directly in the NVIC, bypassing the installer, so the interrupt
         // arrives with no handler registered.
         NVIC_EnableIRQ(SDMMC1_IRQn);
         NVIC_SetPendingIRQ(SDMMC1_IRQn);
         sim_cpu_preempt();
     }},
};

TEST(InterruptDeathTest, MisuseIsFatal) {
    for(const Misuse& m : misuse) {
        SCOPED_TRACE(m.name);
        EXPECT_EXIT(tavotest::run_hal(m.steps), ExitedWithCode(3), "tavo_check failed");
    }
}

TEST(InterruptTest, NamesAreThisChips) {
    // Device interrupts follow the 16 core exceptions, so USART1, interrupt 61, is exception 77.
    // Rows with a null name must yield no name at all.
    const struct {
        uint32_t exception;
        const char* name;
    } rows[] = {{2, "NMI"}, {4, "MemMgmt"}, {15, "SysTick"}, {16, "WWDG"}, {16 + 9, "RCC"},
                {16 + 29, "GPDMA1_Ch0"}, {16 + 61, "USART1"}, {16 + 78, "SDMMC1"},
                {16 + 126, "USART6"}, {7, nullptr}, {13, nullptr}, {16 + 200, nullptr}};
    for(const auto& row : rows) {
        const char* name = tavo_hal_interrupt_get_name(row.exception);
        if(row.name) {
            ASSERT_NE(name, nullptr) << row.exception;
            EXPECT_STREQ(name, row.name);
        } else {
            EXPECT_EQ(name, nullptr) << row.exception;
        }
    }
}

// Host faults on a firmware thread (the task "test"), after the fault handlers are enabled and
// the MPU set up. The crash report names the fault exception, without a stack watermark.
struct HostFault {
    const char* name;
    void (*steps)();
    const char* report;
};

// Volatile keeps the compiler from working out the division or the store to a low address in
// advance. recursion_end is -1, which a depth counting up from 0 does not meet before the stack
// runs out.
volatile int zero = 0;
volatile int numerator = 7;
volatile uintptr_t near_null = 0x10;
volatile int recursion_end = -1;

// Left out of UBSan's checks in the sanitizer build: the division must reach the core as the
// host fault it is.
__attribute__((no_sanitize_undefined)) void divide_by_zero() {
    zero = numerator / zero;
}

// The volatile frame makes each level use at least 512 bytes, and adding frame[0] after the call
// keeps the recursion from being turned into a loop.
int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if(depth == recursion_end) return 0;
    return recurse(depth + 1) + frame[0];
}

// A regular expression for the crash report that follows the fault text. The heap total must come
// right after the register line, so a stack watermark between them would fail the match. Both
// arguments must be string literals, since they are joined by adjacency.
#define CRASH_IN_ISR(name, message) \
    "\r\n\033\\[0;31m\\[CRASH\\]\\[ISR " name "\\] " message "\r\n\tr0 : .*\tlr : [0-9a-f]+\r\n\t     heap total: "

// The reports are matched as regular expressions, hence the escaped brackets; 0x0*10 accepts the
// address 0x10 with any zero padding.
const HostFault host_faults[] = {
    {"write near NULL", [] { *reinterpret_cast<volatile int*>(near_null) = 1; },
     "\r\n\033\\[0;31mMem fault:\r\n - data access violation\r\n -- at 0x0*10\r\n"
     " -- NULL pointer dereference\033\\[0m\r\n" CRASH_IN_ISR("MemMgmt", "MemManage")},
    {"division by zero", divide_by_zero,
     "\r\n\033\\[0;31mUsage fault\r\n - division by zero\r\n\033\\[0m" CRASH_IN_ISR("UsageFault", "UsageFault")},
    {"stack overflow", [] { recurse(0); },
     "\r\n\033\\[0;31mMem fault:\r\n - data access violation\r\n -- at 0x[0-9a-f]+\r\n"
     " -- MPU fault, possibly stack overflow\033\\[0m\r\n" CRASH_IN_ISR("MemMgmt", "MemManage")},
};

TEST(FaultDeathTest, HostFaultsReportAsTheCoreWould) {
    for(const HostFault& f : host_faults) {
        SCOPED_TRACE(f.name);
        EXPECT_EXIT(tavotest::run_hal([&f] {
                        tavo_hal_mpu_init();
                        tavo_hal_interrupt_init();
                        f.steps();
                    }),
                    ExitedWithCode(3), f.report);
    }
}

// Each level passes a preemption point, where the core measures the thread's stack.
int recurse_through_kernel(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(tavo_get_tick());
    // Unlike recurse, this ends by itself, so without a guard the thread would finish normally and
    // the test would fail.
    if(depth == 0) return frame[0];
    return recurse_through_kernel(depth - 1) + frame[0];
}

// A thread that goes deeper than its declared stack runs into its guard, far before the host
// stack under it would end.
TEST(FaultDeathTest, AThreadPastItsDeclaredStackReportsAStackOverflow) {
    EXPECT_EXIT(tavotest::run_hal([] {
                    tavo_hal_mpu_init();
                    tavo_hal_interrupt_init();
                    // Depth 64 down to 0 is 65 levels of at least 512 bytes, over 33000 in all,
                    // about eight times the declared 4096.
                    TavoThread* deep = tavotest::spawn("deep", TavoThreadPriorityNormal,
                                                       [] { recurse_through_kernel(64); }, nullptr, 4096);
                    tavo_thread_join(deep);
                    tavo_thread_free(deep);
                }),
                ExitedWithCode(3),
                "\r\n\033\\[0;31mMem fault:\r\n - data access violation\r\n -- at 0x[0-9a-f]+\r\n"
                " -- MPU fault, possibly stack overflow\033\\[0m\r\n" CRASH_IN_ISR("MemMgmt", "MemManage"));
}

uint32_t nmi_exception;

// IPSR holds the number of the exception being handled, so the value shows that the handler really
// ran as the NMI.
void record_nmi(void) {
    nmi_exception = sim_cpu_ipsr();
}

TEST(FaultTest, ClockSecurityTakesTheNmi) {
    tavotest::run_hal([] {
        // The vector is replaced before the event is injected, so record_nmi runs instead of the
        // installed handler. It does not clear the flag, which is why CIFR can still be checked
        // afterwards.
        k31_set_vector(SIM_EXC_NMI, record_nmi);
        sim::mcu::rcc_inject_hse_css();
        sim_cpu_preempt();
        EXPECT_EQ(nmi_exception, static_cast<uint32_t>(SIM_EXC_NMI));
        EXPECT_NE(READ_BIT(RCC->CIFR, RCC_CIFR_HSECSSF), 0U);
    });
}

// A clock-security event on a crystal that still runs: the handler says so and arms it again.
TEST(FaultTest, LseSecurityEventOnALiveCrystalRearms) {
    tavotest::run_hal([] {
        tavo_hal_mpu_init();
        tavo_hal_clock_init();
        tavo_hal_interrupt_init();
        SET_BIT(RCC->BDCR, RCC_BDCR_LSECSSON);
        // Capturing starts after the setup, so the text holds what the event causes and not the
        // init messages.
        tavotest::LogCapture log;
        sim::mcu::rcc_inject_lse_css(false);
        sim_cpu_preempt();
        EXPECT_NE(log.text.find("LSE CSS fired: but LSE is alive"), std::string::npos) << log.text;
        EXPECT_NE(READ_BIT(RCC->BDCR, RCC_BDCR_LSECSSON), 0U);
    });
}

TEST(FaultTest, FirstMegabyteIsNull) {
    tavotest::run_hal([] {
        // MMARVALID marks the fault address as meaningful. The two calls differ only in that
        // address: the last byte of the first megabyte, then the byte after it.
        const uint32_t cfsr = SCB_CFSR_DACCVIOL_Msk | SCB_CFSR_MMARVALID_Msk;
        {
            // The inner scope removes this capture before the second begins, so each report is
            // searched on its own.
            tavotest::LogCapture log;
            tavo_hal_interrupt_print_mem_fault(cfsr, 0x000FFFFFU);
            EXPECT_NE(log.text.find(" -- NULL pointer dereference"), std::string::npos) << log.text;
        }
        tavotest::LogCapture log;
        tavo_hal_interrupt_print_mem_fault(cfsr, 0x00100000U);
        EXPECT_NE(log.text.find(" -- MPU fault, possibly stack overflow"), std::string::npos) << log.text;
    });
}

}  // namespace
