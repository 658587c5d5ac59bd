#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <task.h>

#include <k31_ll.h>

#include "hal_fixture.hpp"
#include "tavo_hal_interrupt.h"

namespace {

using ::testing::ExitedWithCode;

int kami_runs;
int normal_runs;

void count(void* counter) {
    ++*static_cast<int*>(counter);
}

TEST(InterruptTest, KamiSamaBeforeTheSchedulerNormalAfter) {
    haltest::run(
        [] {
            tavo_hal_interrupt_set_isr(TavoHalInterruptIdUsart2, count, &normal_runs);
            EXPECT_EQ(NVIC_GetPriority(USART1_IRQn), 4U);
            EXPECT_EQ(NVIC_GetPriority(USART2_IRQn), 10U);
            EXPECT_EQ(NVIC_GetEnableIRQ(USART2_IRQn), 1U);

            // Kernel critical sections mask Normal, never KamiSama.
            taskENTER_CRITICAL();
            NVIC_SetPendingIRQ(USART1_IRQn);
            NVIC_SetPendingIRQ(USART2_IRQn);
            sim_cpu_preempt();
            EXPECT_EQ(kami_runs, 1);
            EXPECT_EQ(normal_runs, 0);
            taskEXIT_CRITICAL();
            EXPECT_EQ(normal_runs, 1);

            // Removing leaves the line disabled and not pending; installing again works.
            NVIC_DisableIRQ(USART1_IRQn);
            NVIC_SetPendingIRQ(USART1_IRQn);
            tavo_hal_interrupt_set_isr(TavoHalInterruptIdUsart1, nullptr, nullptr);
            EXPECT_EQ(NVIC_GetEnableIRQ(USART1_IRQn), 0U);
            EXPECT_EQ(NVIC_GetPendingIRQ(USART1_IRQn), 0U);
            tavo_hal_interrupt_set_isr_ex(TavoHalInterruptIdUsart1, TavoHalInterruptPriorityKamiSama, count, &kami_runs);
            tavo_hal_interrupt_set_isr_ex(TavoHalInterruptIdUsart6, TavoHalInterruptPriorityLowest, count, &normal_runs);
            EXPECT_EQ(NVIC_GetPriority(USART6_IRQn), 13U);
        },
        [] { tavo_hal_interrupt_set_isr(TavoHalInterruptIdUsart1, count, &kami_runs); });
}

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
         NVIC_EnableIRQ(SDMMC1_IRQn);
         NVIC_SetPendingIRQ(SDMMC1_IRQn);
         sim_cpu_preempt();
     }},
};

TEST(InterruptDeathTest, MisuseIsFatal) {
    for(const Misuse& m : misuse) {
        SCOPED_TRACE(m.name);
        EXPECT_EXIT(haltest::run(m.steps), ExitedWithCode(3), "tavo_check failed");
    }
}

TEST(InterruptTest, NamesAreThisChips) {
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

// Host faults on a firmware thread, after the fault handlers are enabled.
struct HostFault {
    const char* name;
    void (*steps)();
    const char* report;
};

volatile int zero = 0;
volatile int numerator = 7;
volatile uintptr_t near_null = 0x10;

const HostFault host_faults[] = {
    {"write near NULL", [] { *reinterpret_cast<volatile int*>(near_null) = 1; },
     "\r\n\033\\[0;31mMem fault:\r\n - data access violation\r\n -- at 0x0*10\r\n"
     " -- NULL pointer dereference\033\\[0m\r\n.*MemManage"},
    {"division by zero", [] { zero = numerator / zero; },
     "\r\n\033\\[0;31mUsage fault\r\n - division by zero\r\n\033\\[0m.*UsageFault"},
};

TEST(FaultDeathTest, HostFaultsReportAsTheCoreWould) {
    for(const HostFault& f : host_faults) {
        SCOPED_TRACE(f.name);
        EXPECT_EXIT(haltest::run([&f] {
                        tavo_hal_interrupt_init();
                        f.steps();
                    }),
                    ExitedWithCode(3), f.report);
    }
}

TEST(FaultTest, FirstMegabyteIsNull) {
    haltest::run([] {
        const uint32_t cfsr = SCB_CFSR_DACCVIOL_Msk | SCB_CFSR_MMARVALID_Msk;
        {
            haltest::LogCapture log;
            tavo_hal_interrupt_print_mem_fault(cfsr, 0x000FFFFFU);
            EXPECT_NE(log.text.find(" -- NULL pointer dereference"), std::string::npos) << log.text;
        }
        haltest::LogCapture log;
        tavo_hal_interrupt_print_mem_fault(cfsr, 0x00100000U);
        EXPECT_NE(log.text.find(" -- MPU fault, possibly stack overflow"), std::string::npos) << log.text;
    });
}

}  // namespace
