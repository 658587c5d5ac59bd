// Priorities, preemption, wake order, priority inheritance, time slicing.
#include "kernel_fixture.hpp"

#include "queue.h"
#include "semphr.h"

#include <cerrno>
#include <string>
#include <vector>

using ktest::ModeTest;
using ktest::spawn;

namespace {

class Scheduling : public ModeTest {};

TEST_P(Scheduling, HigherTaskCreatedByRunningTaskRunsAtOnce) {
    struct Case {
        UBaseType_t child;
        std::string expected;
    };
    const std::vector<Case> cases = {{12, "child,parent"}, {10, "parent,child"}, {8, "parent,child"}};
    boot([&] {
        for (const Case &c : cases) {
            std::string order;
            spawn("child", c.child, [&] { order += order.empty() ? "child" : ",child"; });
            order += order.empty() ? "parent" : ",parent";
            vTaskDelay(2);
            EXPECT_EQ(order, c.expected) << "child priority " << c.child;
        }
    });
}

TEST(SchedulingVirtual, WaitersWakeByPriorityThenFifo) {
    // Each waiter blocks in the listed order; the wake order must be priority first, then arrival.
    struct Case {
        std::vector<UBaseType_t> prios;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{11, 13, 12}, "1,2,0"},
        {{12, 12, 12}, "0,1,2"},
        {{11, 12, 11, 12}, "1,3,0,2"},
    };
    enum Kind { kQueue, kSemaphore, kMutex };
    const char *const kinds[] = {"queue", "semaphore", "mutex"};
    ktest::run([&] {
        for (const Case &c : cases) {
            for (int kind : {kQueue, kSemaphore, kMutex}) {
                StaticQueue_t qb;
                int storage[8];
                QueueHandle_t q = kind == kQueue       ? xQueueCreateStatic(8, sizeof(int), reinterpret_cast<uint8_t *>(storage), &qb)
                                  : kind == kSemaphore ? xSemaphoreCreateCountingStatic(8, 0, &qb)
                                                       : xSemaphoreCreateMutexStatic(&qb);
                // The mutex is held by a task above the waiters, which lets go when told.
                StaticSemaphore_t go_b;
                SemaphoreHandle_t go = xSemaphoreCreateBinaryStatic(&go_b);
                if (kind == kMutex) {
                    spawn("holder", 14, [q, go] {
                        xSemaphoreTake(q, 0);
                        xSemaphoreTake(go, portMAX_DELAY);
                        xSemaphoreGive(q);
                    });
                }
                std::string order;
                for (size_t i = 0; i < c.prios.size(); ++i) {
                    spawn("waiter", c.prios[i], [&, i, kind] {
                        int v = 0;
                        BaseType_t ok = kind == kQueue ? xQueueReceive(q, &v, portMAX_DELAY) : xSemaphoreTake(q, portMAX_DELAY);
                        EXPECT_EQ(ok, pdPASS);
                        order += (order.empty() ? "" : ",") + std::to_string(i);
                        if (kind == kMutex) xSemaphoreGive(q);  // to the next waiter
                    });
                }
                // All waiters are blocked now (each outranks us and ran at creation).
                vTaskPrioritySet(nullptr, 20);
                for (size_t i = 0; i < (kind == kMutex ? 1 : c.prios.size()); ++i) {
                    int v = int(i);
                    if (kind == kQueue)
                        xQueueSend(q, &v, 0);
                    else
                        xSemaphoreGive(kind == kMutex ? go : q);
                }
                vTaskPrioritySet(nullptr, 10);
                vTaskDelay(2);
                EXPECT_EQ(order, c.expected) << kinds[kind];
                vQueueDelete(q);
            }
        }
    });
}

TEST_P(Scheduling, MutexHolderInheritsWaiterPriority) {
    boot([&] {
        StaticSemaphore_t mb;
        SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&mb);
        StaticSemaphore_t gob;
        SemaphoreHandle_t go = xSemaphoreCreateBinaryStatic(&gob);
        TaskHandle_t low = spawn("low", 11, [&] {
            EXPECT_EQ(xSemaphoreTake(m, 0), pdPASS);
            xSemaphoreTake(go, portMAX_DELAY);
            EXPECT_EQ(xSemaphoreGive(m), pdPASS);
            EXPECT_EQ(uxTaskPriorityGet(nullptr), 11u);  // lent priority returned on give
            xSemaphoreTake(go, portMAX_DELAY);
        });
        EXPECT_EQ(xSemaphoreGetMutexHolder(m), low);
        bool high_got = false;
        spawn("high", 15, [&] {
            EXPECT_EQ(xSemaphoreTake(m, portMAX_DELAY), pdPASS);
            high_got = true;
            xSemaphoreGive(m);
        });
        EXPECT_EQ(uxTaskPriorityGet(low), 15u);
        xSemaphoreGive(go);  // low gives the mutex; high takes it at once
        EXPECT_TRUE(high_got);
        EXPECT_EQ(xSemaphoreGetMutexHolder(m), nullptr);
        vTaskDelay(10);
        xSemaphoreGive(go);
    });
}

TEST_P(Scheduling, InheritanceFallsBackWhenWaiterTimesOut) {
    boot([&] {
        StaticSemaphore_t mb;
        SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&mb);
        StaticSemaphore_t gob;
        SemaphoreHandle_t go = xSemaphoreCreateBinaryStatic(&gob);
        TaskHandle_t low = spawn("low", 11, [&] {
            xSemaphoreTake(m, 0);
            xSemaphoreTake(go, portMAX_DELAY);
            xSemaphoreGive(m);
            xSemaphoreTake(go, portMAX_DELAY);
        });
        spawn("mid", 13, [&] { EXPECT_EQ(xSemaphoreTake(m, portMAX_DELAY), pdPASS); xSemaphoreGive(m); });
        spawn("high", 15, [&] { EXPECT_EQ(xSemaphoreTake(m, 5), pdFAIL); });
        EXPECT_EQ(uxTaskPriorityGet(low), 15u);
        vTaskDelay(10);  // high timed out
        EXPECT_EQ(uxTaskPriorityGet(low), 13u);
        xSemaphoreGive(go);
        vTaskDelay(2);
        EXPECT_EQ(uxTaskPriorityGet(low), 11u);
    });
}

// As the kernel documents it: a holder of several mutexes keeps the highest priority it was lent
// until it has given back the last of them, whether a waiter got its mutex or timed out.
TEST_P(Scheduling, InheritanceWithNestedMutexesEndsWithTheLastOneGiven) {
    boot([&] {
        StaticSemaphore_t outer_b, inner_b, go_b;
        SemaphoreHandle_t outer = xSemaphoreCreateMutexStatic(&outer_b);
        SemaphoreHandle_t inner = xSemaphoreCreateMutexStatic(&inner_b);
        SemaphoreHandle_t go = xSemaphoreCreateBinaryStatic(&go_b);
        std::vector<UBaseType_t> seen;
        TaskHandle_t low = spawn("low", 11, [&] {
            xSemaphoreTake(outer, 0);
            xSemaphoreTake(inner, 0);
            xSemaphoreTake(go, portMAX_DELAY);
            xSemaphoreGive(inner);  // "high" gets it but does not outrank low yet
            seen.push_back(uxTaskPriorityGet(nullptr));
            xSemaphoreGive(outer);
            seen.push_back(uxTaskPriorityGet(nullptr));
        });
        spawn("mid", 13, [&] { EXPECT_EQ(xSemaphoreTake(outer, 5), pdFAIL); });
        spawn("high", 15, [&] {
            EXPECT_EQ(xSemaphoreTake(inner, portMAX_DELAY), pdPASS);
            xSemaphoreGive(inner);
        });
        EXPECT_EQ(uxTaskPriorityGet(low), 15u);
        vTaskDelay(10);  // mid timed out: low still holds two mutexes
        EXPECT_EQ(uxTaskPriorityGet(low), 15u);
        xSemaphoreGive(go);
        vTaskDelay(2);
        EXPECT_EQ(seen, (std::vector<UBaseType_t>{15, 11}));
    });
}

TEST_P(Scheduling, RecursiveMutexAndNonHolder) {
    boot([&] {
        StaticSemaphore_t mb;
        SemaphoreHandle_t m = xSemaphoreCreateRecursiveMutexStatic(&mb);
        EXPECT_EQ(xSemaphoreGiveRecursive(m), pdFAIL);  // not held
        EXPECT_EQ(xSemaphoreTakeRecursive(m, 0), pdPASS);
        EXPECT_EQ(xSemaphoreTakeRecursive(m, 0), pdPASS);
        spawn("other", 12, [&] {
            EXPECT_EQ(xSemaphoreGiveRecursive(m), pdFAIL);  // refused for a non-holder
            EXPECT_EQ(xSemaphoreTakeRecursive(m, 0), pdFAIL);
        });
        EXPECT_EQ(xSemaphoreGiveRecursive(m), pdPASS);
        EXPECT_EQ(xSemaphoreGetMutexHolder(m), xTaskGetCurrentTaskHandle());
        EXPECT_EQ(xSemaphoreGiveRecursive(m), pdPASS);
        EXPECT_EQ(xSemaphoreGetMutexHolder(m), nullptr);
        StaticSemaphore_t nb;
        SemaphoreHandle_t n = xSemaphoreCreateMutexStatic(&nb);
        EXPECT_EQ(xSemaphoreGive(n), pdFAIL);  // a free mutex cannot be given
    });
}

// Each tick hands the core to the other of two busy equal-priority tasks.
TEST(SchedulingVirtual, EqualPrioritiesShareTheCoreOnTheTick) {
    ktest::run([&] {
        std::vector<int> turns;  // which task saw each new tick
        TickType_t end = xTaskGetTickCount() + 20;
        vTaskPrioritySet(nullptr, 20);  // create both before either runs
        for (int i = 0; i < 2; ++i) {
            spawn("busy", 12, [&, i] {
                TickType_t last = 0;
                while (int32_t(xTaskGetTickCount() - end) < 0) {
                    if (xTaskGetTickCount() != last) {
                        last = xTaskGetTickCount();
                        turns.push_back(i);
                    }
                    sim_dwt_cyccnt();  // a spin loop: lets simulated time pass
                }
            });
        }
        vTaskPrioritySet(nullptr, 10);
        vTaskDelay(25);
        ASSERT_GE(turns.size(), 19u);
        for (size_t k = 1; k < turns.size(); ++k) EXPECT_NE(turns[k], turns[k - 1]) << "turn " << k;
    });
}

TEST_P(Scheduling, DelayZeroYieldsToEqualPriority) {
    boot([&] {
        std::string order;
        spawn("a", 10, [&] { order += "a"; });
        order += "t";
        vTaskDelay(0);
        order += "t";
        EXPECT_EQ(order, "tat");
    });
}

// The task-switch hook gets each incoming task under the kernel's mask; an interrupt that comes
// up as the mask drops and readies a more urgent task changes the choice before anything runs.
constexpr unsigned kWakeIrq = 5;
std::string switches;
bool wake_on_next_switch;
TaskHandle_t urgent;
StaticTask_t low_tcb;
StackType_t low_stack[256];

void note_switch(void *task) {
    switches += pcTaskGetName(static_cast<TaskHandle_t>(task));
    switches += sim_cpu_basepri() == SIM_KERNEL_MASK_LEVEL ? "," : "(unmasked),";
    if (wake_on_next_switch) {
        wake_on_next_switch = false;
        sim_nvic_set_pending(kWakeIrq);  // masked by the hand-over until the hook returns
    }
}

void wake_urgent() {
    BaseType_t woken = pdFALSE;
    xTaskNotifyFromISR(urgent, 0, eNoAction, &woken);
    portYIELD_FROM_ISR(woken);
}

void low_task(void *order) {
    *static_cast<std::string *>(order) += "low,";
    EXPECT_EQ(pxTaskGetStackStart(nullptr), reinterpret_cast<uint8_t *>(low_stack));
    vTaskDelete(nullptr);
}

TEST_P(Scheduling, SwitchHookSeesEachIncomingTaskUnderTheMask) {
    boot([&] {
        sim_nvic_set_handler(kWakeIrq, wake_urgent);
        sim_nvic_set_priority(kWakeIrq, 10);
        sim_nvic_enable(kWakeIrq);
        std::string order;
        urgent = spawn("urgent", 13, [&] {
            xTaskNotifyWait(0, 0, nullptr, portMAX_DELAY);
            order += "urgent,";
        });
        vPortSetTaskSwitchHook(note_switch);
        wake_on_next_switch = true;
        TaskHandle_t low = xTaskCreateStatic(low_task, "low", 256, &order, 11, low_stack, &low_tcb);
        vPortSetTaskSwitchHook(nullptr);
        EXPECT_EQ(order, "urgent,low,");
        EXPECT_EQ(switches, "low,urgent,low,test,");
        EXPECT_EQ(pxTaskGetStackStart(low), reinterpret_cast<uint8_t *>(low_stack));
    });
}

// A task that the interrupt readies during the hand-over runs first even when it does not outrank
// the outgoing task (a tick's time-out woken then is judged against that task too): the choice
// is made again, not left to the less urgent task chosen before.
TaskHandle_t middle;

void wake_middle() {
    BaseType_t woken = pdFALSE;
    xTaskNotifyFromISR(middle, 0, eNoAction, &woken);
    portYIELD_FROM_ISR(woken);
}

void pend_wake_on_next_switch(void *) {
    if (wake_on_next_switch) {
        wake_on_next_switch = false;
        sim_nvic_set_pending(kWakeIrq);
    }
}

TEST_P(Scheduling, TaskReadiedDuringHandOverRunsBeforeLessUrgentChoice) {
    boot([&] {
        sim_nvic_set_handler(kWakeIrq, wake_middle);
        sim_nvic_set_priority(kWakeIrq, 10);
        sim_nvic_enable(kWakeIrq);
        std::string order;
        middle = spawn("middle", 12, [&] {
            xTaskNotifyWait(0, 0, nullptr, portMAX_DELAY);
            order += "middle,";
        });
        spawn("high", 14, [&] {
            vPortSetTaskSwitchHook(pend_wake_on_next_switch);
            wake_on_next_switch = true;
            order += "high,";
        });
        order += "test,";
        vPortSetTaskSwitchHook(nullptr);
        EXPECT_EQ(order, "high,middle,test,");
    });
}

// errno belongs to the task that set it: a switch between a failing call and its check leaves
// it as that task left it, whatever the task that ran meanwhile did to its own.
TEST_P(Scheduling, EachTaskKeepsItsOwnErrno) {
    boot([] {
        int other_saw = 0;
        errno = EDOM;
        TaskHandle_t other = spawn("other", 12, [&] {
            errno = ERANGE;
            xTaskNotifyWait(0, 0, nullptr, portMAX_DELAY);
            other_saw = errno;
        });
        EXPECT_EQ(errno, EDOM);
        errno = EILSEQ;
        xTaskNotify(other, 1, eSetBits);  // runs at once, ends and hands the core back
        EXPECT_EQ(other_saw, ERANGE);
        EXPECT_EQ(errno, EILSEQ);
    });
}

// Order, not timing: in real time a late tick may rotate equal-priority tasks before they record.
INSTANTIATE_TEST_SUITE_P(Modes, Scheduling, ::testing::Values(SIM_CLOCK_VIRTUAL), ktest::mode_name);

}  // namespace
