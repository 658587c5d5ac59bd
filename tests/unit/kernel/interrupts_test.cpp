// Interrupt nesting, masks, critical sections, switches at handler exit, deferred ISR work,
// and calls before the scheduler starts.
#include "kernel_fixture.hpp"

#include "event_groups.h"
#include "queue.h"
#include "semphr.h"
#include "timers.h"

#include <string>

using ktest::ModeTest;
using ktest::spawn;

namespace {

enum : unsigned { kIrqLow = 1, kIrqMid = 2, kIrqHigh = 3 };  // levels 12, 10, 4 (above the kernel mask)

std::string trace;
SemaphoreHandle_t isr_sem;
EventGroupHandle_t isr_group;
BaseType_t isr_result;

void install(unsigned irq, uint32_t level, sim_handler_t h) {
    sim_nvic_set_handler(irq, h);
    sim_nvic_set_priority(irq, level);
    sim_nvic_enable(irq);
}

void note(const char *what) { trace += what; }

void low_handler() {
    note("<L");
    note(std::to_string(sim_cpu_ipsr()).c_str());
    note(">");
}
void high_handler() { note("<H>"); }
void mid_handler() {
    note("<M");
    sim_nvic_set_pending(kIrqLow);   // less urgent: waits for this handler's exit
    sim_nvic_set_pending(kIrqHigh);  // more urgent: preempts at the next preemption point
    sim_cpu_preempt();
    note("M>");
}

class Interrupts : public ModeTest {};

TEST_P(Interrupts, HandlersNestByLevel) {
    boot([&] {
        install(kIrqLow, 12, low_handler);
        install(kIrqMid, 10, mid_handler);
        install(kIrqHigh, 4, high_handler);
        EXPECT_EQ(sim_cpu_ipsr(), 0u);
        EXPECT_FALSE(sim_cpu_in_interrupt());
        sim_nvic_set_pending(kIrqMid);
        sim_cpu_preempt();
        EXPECT_EQ(trace, "<M<H>M><L17>");
        // A disabled interrupt stays pending until enabled.
        trace.clear();
        sim_nvic_disable(kIrqLow);
        sim_nvic_set_pending(kIrqLow);
        sim_cpu_preempt();
        EXPECT_EQ(trace, "");
        EXPECT_TRUE(sim_nvic_is_pending(kIrqLow));
        sim_nvic_enable(kIrqLow);
        sim_cpu_preempt();
        EXPECT_EQ(trace, "<L17>");
    });
}

void crit_isr_handler() {
    // FROM_ISR critical sections nest by saving and restoring the mask.
    UBaseType_t outer = taskENTER_CRITICAL_FROM_ISR();
    UBaseType_t inner = taskENTER_CRITICAL_FROM_ISR();
    sim_nvic_set_pending(kIrqHigh);
    sim_nvic_set_pending(kIrqLow);
    sim_cpu_preempt();
    note("|");
    taskEXIT_CRITICAL_FROM_ISR(inner);
    note(sim_cpu_basepri() == SIM_KERNEL_MASK_LEVEL ? "5" : "?");
    taskEXIT_CRITICAL_FROM_ISR(outer);
    note(sim_cpu_basepri() == 0 ? "0" : "?");
}

TEST_P(Interrupts, CriticalSectionsNestFromTaskAndInterrupt) {
    boot([&] {
        install(kIrqLow, 12, [] { note("L"); });
        install(kIrqHigh, 4, high_handler);
        taskENTER_CRITICAL();
        taskENTER_CRITICAL();
        EXPECT_EQ(sim_cpu_basepri(), uint32_t(SIM_KERNEL_MASK_LEVEL));
        EXPECT_FALSE(sim_cpu_primask());  // a kernel critical section is not "interrupts masked"
        sim_nvic_set_pending(kIrqLow);
        sim_nvic_set_pending(kIrqHigh);
        sim_cpu_preempt();
        EXPECT_EQ(trace, "<H>");  // above the kernel mask: runs
        taskEXIT_CRITICAL();
        sim_cpu_preempt();
        EXPECT_EQ(trace, "<H>");  // still one level deep
        taskEXIT_CRITICAL();
        EXPECT_EQ(trace, "<H>L");  // ran at the outermost exit
        // PRIMASK masks every level.
        trace.clear();
        portDISABLE_INTERRUPTS();
        sim_nvic_set_pending(kIrqHigh);
        sim_cpu_preempt();
        EXPECT_EQ(trace, "");
        portENABLE_INTERRUPTS();
        EXPECT_EQ(trace, "<H>");
        trace.clear();
        install(kIrqMid, 10, crit_isr_handler);
        sim_nvic_set_pending(kIrqMid);
        sim_cpu_preempt();
        EXPECT_EQ(trace, "<H>|50L");
    });
}

void give_handler() {
    BaseType_t woken = pdFALSE;
    EXPECT_EQ(xSemaphoreGiveFromISR(isr_sem, &woken), pdPASS);
    note(woken ? "w" : "-");
    portYIELD_FROM_ISR(woken);
    note("x");
}

TEST_P(Interrupts, SwitchRequestedInHandlerHappensAtItsExit) {
    boot([&] {
        StaticSemaphore_t sb;
        isr_sem = xSemaphoreCreateBinaryStatic(&sb);
        spawn("waiter", 12, [&] {
            while (xSemaphoreTake(isr_sem, portMAX_DELAY) == pdPASS) note("T");
        });
        install(kIrqMid, 10, give_handler);
        sim_nvic_set_pending(kIrqMid);
        sim_cpu_preempt();
        note("t");
        EXPECT_EQ(trace, "wxTt");
        // Inside a critical section the woken task waits for the outermost exit.
        trace.clear();
        taskENTER_CRITICAL();
        xSemaphoreGive(isr_sem);
        note("c");
        taskEXIT_CRITICAL();
        note("t");
        EXPECT_EQ(trace, "cTt");
        // With the scheduler suspended the switch waits for the resume.
        trace.clear();
        vTaskSuspendAll();
        xSemaphoreGive(isr_sem);
        note("s");
        EXPECT_EQ(xTaskResumeAll(), pdTRUE);
        note("t");
        EXPECT_EQ(trace, "sTt");
    });
}

void group_handler() {
    BaseType_t woken = pdFALSE;
    isr_result = xEventGroupSetBitsFromISR(isr_group, 0x2, &woken);
    portYIELD_FROM_ISR(woken);
}

void dummy_pended(void *, uint32_t) {}

TEST_P(Interrupts, EventGroupWorkFromInterruptsIsDeferredToTheTimerTask) {
    boot([&] {
        StaticEventGroup_t gb;
        isr_group = xEventGroupCreateStatic(&gb);
        install(kIrqMid, 10, group_handler);
        sim_nvic_set_pending(kIrqMid);
        sim_cpu_preempt();
        EXPECT_EQ(isr_result, pdPASS);
        EXPECT_EQ(xEventGroupGetBits(isr_group), 0u);  // the timer task (priority 2) has not run yet
        ktest::run_tasks_above(1);
        EXPECT_EQ(xEventGroupGetBits(isr_group), 0x2u);
        // Refused when the timer task's queue is full.
        while (xTimerPendFunctionCall(dummy_pended, nullptr, 0, 0) == pdPASS) {
        }
        sim_nvic_set_pending(kIrqMid);
        sim_cpu_preempt();
        EXPECT_EQ(isr_result, pdFAIL);
        EXPECT_EQ(xEventGroupClearBitsFromISR(isr_group, 0x2), pdFAIL);
        ktest::run_tasks_above(1);
        EXPECT_EQ(xEventGroupClearBitsFromISR(isr_group, 0x2), pdPASS);
        ktest::run_tasks_above(1);
        EXPECT_EQ(xEventGroupGetBits(isr_group), 0u);
    });
}

// Before the start: objects and non-blocking calls work, only levels above the kernel mask run.
StaticQueue_t pre_qb;
uint32_t pre_storage[2];
QueueHandle_t pre_q;
std::string pre_trace;

TEST_P(Interrupts, CallsBeforeTheSchedulerStarts) {
    ktest::Options o;
    o.before_start = [] {
        EXPECT_EQ(xTaskGetCurrentTaskHandle(), nullptr);
        EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_NOT_STARTED);
        install(kIrqMid, 10, [] { pre_trace += "M"; });
        install(kIrqHigh, 4, [] { pre_trace += "H"; });
        pre_q = xQueueCreateStatic(2, sizeof(uint32_t), reinterpret_cast<uint8_t *>(pre_storage), &pre_qb);
        EXPECT_EQ(sim_cpu_basepri(), uint32_t(SIM_KERNEL_MASK_LEVEL));  // from the first kernel call
        uint32_t v = 7;
        EXPECT_EQ(xQueueSend(pre_q, &v, 0), pdPASS);
        taskENTER_CRITICAL();
        taskEXIT_CRITICAL();
        EXPECT_EQ(sim_cpu_basepri(), uint32_t(SIM_KERNEL_MASK_LEVEL));  // exit does not unmask yet
        sim_nvic_set_pending(kIrqMid);
        sim_nvic_set_pending(kIrqHigh);
        sim_cpu_preempt();
        EXPECT_EQ(pre_trace, "H");
    };
    boot(
        [&] {
            EXPECT_EQ(pre_trace, "HM");  // the held-off handler ran once the first task started
            EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_RUNNING);
            uint32_t v = 0;
            EXPECT_EQ(xQueueReceive(pre_q, &v, 0), pdPASS);
            EXPECT_EQ(v, 7u);
            EXPECT_STREQ(pcTaskGetName(xTaskGetIdleTaskHandle()), "(-_-)");
            EXPECT_STREQ(pcTaskGetName(xTimerGetTimerDaemonTaskHandle()), "TimersSrv");
            EXPECT_EQ(uxTaskPriorityGet(xTimerGetTimerDaemonTaskHandle()), 2u);
            EXPECT_EQ(uxTaskPriorityGet(xTaskGetIdleTaskHandle()), 0u);
            EXPECT_NE(xTaskGetCurrentTaskHandle(), xTaskGetIdleTaskHandle());
        },
        o);
}

// System exceptions entered from the core's own events: handler mode with their number, and
// not even a level-0 interrupt preempts them.
void in_exception() {
    note(("<" + std::to_string(sim_cpu_ipsr())).c_str());
    note(sim_cpu_in_interrupt() ? "i" : "t");
    sim_nvic_set_pending(kIrqHigh);
    sim_cpu_preempt();
    note(">");
}

void mid_with_fault() {
    note("<M");
    sim_cpu_system_exception(SIM_EXC_BUSFAULT, in_exception);
    note(std::to_string(sim_cpu_ipsr()).c_str());
    note("M>");
}

TEST_P(Interrupts, SystemExceptionsRunInHandlerModeUnpreempted) {
    boot([&] {
        install(kIrqHigh, 0, high_handler);
        for (uint32_t exc : {SIM_EXC_NMI, SIM_EXC_HARDFAULT, SIM_EXC_MEMMANAGE, SIM_EXC_BUSFAULT, SIM_EXC_USAGEFAULT}) {
            trace.clear();
            sim_cpu_system_exception(exc, in_exception);
            EXPECT_EQ(sim_cpu_ipsr(), 0u);
            sim_cpu_preempt();
            EXPECT_EQ(trace, "<" + std::to_string(exc) + "i><H>");
        }
        // Taken inside a handler, it returns to that handler.
        trace.clear();
        install(kIrqMid, 10, mid_with_fault);
        sim_nvic_set_pending(kIrqMid);
        sim_cpu_preempt();
        EXPECT_EQ(trace, "<M<5i>18M><H>");
    });
}

KTEST_BOTH_MODES(Interrupts);

}  // namespace
