// Task life cycle: deletion (self and other), control blocks after deletion, system state,
// stack figures, names, and a thousand create/delete cycles without growth.
#include "kernel_fixture.hpp"

#include "semphr.h"
#include "timers.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using ktest::ModeTest;
using ktest::spawn;

namespace {

// Returns the number after key in this process's status file, or -1 if no line starts with key.
// stol skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
long status_field(const char *key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    size_t n = strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
    return -1;
}

// Both sets are reused by every cycle, so a task must be gone before its control block and stack
// are passed to the next create call.
StaticTask_t churn_tcb[2];
StackType_t churn_stack[2][256];

void self_deleting(void *) { vTaskDelete(nullptr); }
void blocking(void *) { vTaskDelay(portMAX_DELAY); }

class Lifecycle : public ModeTest {};

TEST_P(Lifecycle, ThousandTasksCreatedAndDeletedWithoutGrowth) {
    boot([] {
        auto cycle = [](int n) {
            for (int i = 0; i < n; ++i) {
                // One deletes itself at once (it outranks us), the other is deleted while blocked.
                TaskHandle_t a = xTaskCreateStatic(self_deleting, "a", 256, nullptr, 12, churn_stack[0], &churn_tcb[0]);
                ASSERT_NE(a, nullptr);
                TaskHandle_t b = xTaskCreateStatic(blocking, "b", 256, nullptr, 12, churn_stack[1], &churn_tcb[1]);
                // Priority 12 beats the body's 10, so b has already run into its delay when the
                // create call returns.
                ASSERT_EQ(eTaskGetState(b), eBlocked);
                vTaskDelete(b);
            }
        };
        // Polls for at most 200 * 10 ms = 2 s until the host thread count is back at the baseline.
        // It does not fail by itself; the checks at the end do.
        auto settle = [](long threads) {
            for (int i = 0; i < 200 && status_field("Threads:") > threads; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        UBaseType_t tasks0 = uxTaskGetNumberOfTasks();
        long threads0 = status_field("Threads:");
        // Warm-up: memory that is allocated once and kept is in use before rss0 is read, so it
        // does not count as growth.
        cycle(100);
        settle(threads0);
        long rss0 = status_field("VmRSS:");
        cycle(900);
        settle(threads0);
        EXPECT_EQ(uxTaskGetNumberOfTasks(), tasks0);
        EXPECT_LE(status_field("Threads:"), threads0);
        // Allows 8192 kB over 900 cycles of two tasks each, about 4.5 kB per task, so memory kept
        // for each deleted task would soon show.
        EXPECT_LT(status_field("VmRSS:") - rss0, 8 * 1024) << "kB";
    });
}

TEST_P(Lifecycle, DeletedTaskKeepsItsControlBlockReadable) {
    boot([] {
        const char *long_name = "AVeryLongServiceNameOf30Chars";
        TaskHandle_t other = spawn(long_name, 12, [] { vTaskDelay(portMAX_DELAY); });
        EXPECT_STREQ(pcTaskGetName(other), long_name);
        int marker = 0;
        vTaskSetThreadLocalStoragePointer(other, 0, &marker);
        // One past marker is just a second distinct pointer value; it is compared but not
        // dereferenced.
        vTaskSetThreadLocalStoragePointer(other, 1, &marker + 1);
        // Same index on the calling task: the later checks on other show that the slots belong to
        // each task.
        vTaskSetThreadLocalStoragePointer(nullptr, 1, &marker);
        EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 1), &marker);
        UBaseType_t n = uxTaskGetNumberOfTasks();
        vTaskDelete(other);
        EXPECT_EQ(uxTaskGetNumberOfTasks(), n - 1);
        // The handle stays readable because the control block lies in a pool slot that is neither
        // freed nor reused.
        EXPECT_EQ(eTaskGetState(other), eDeleted);
        EXPECT_STREQ(pcTaskGetName(other), long_name);
        EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(other, 1), &marker + 1);
        vTaskSetThreadLocalStoragePointer(other, 1, nullptr);
        EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(other, 1), nullptr);
        EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(other, 0), &marker);
    });
}

TEST_P(Lifecycle, SystemStateReportsEveryTask) {
    boot([] {
        StaticSemaphore_t sb;
        SemaphoreHandle_t never = xSemaphoreCreateBinaryStatic(&sb);
        TaskHandle_t waiter = spawn("waiter", 11, [&] { xSemaphoreTake(never, portMAX_DELAY); });
        TaskHandle_t parked = spawn("parked", 11, [] { vTaskSuspend(nullptr); });
        // At priority 3 it gets the core only while the body is delayed. Once the body is back it
        // is ready, not running, which the state check below relies on.
        TaskHandle_t busy = spawn("busy", 3, [] {
            for (;;) sim_dwt_cyccnt();
        });
        vTaskDelay(50);  // busy runs meanwhile
        std::vector<TaskStatus_t> st(uxTaskGetNumberOfTasks());
        uint32_t total = 0;
        ASSERT_EQ(uxTaskGetSystemState(st.data(), UBaseType_t(st.size()), &total), st.size());
        ASSERT_EQ(uxTaskGetSystemState(st.data(), UBaseType_t(st.size() - 1), &total), 0u);  // too small
        // Filled again after the refused call, so the rows and total used below come from one
        // successful snapshot.
        uxTaskGetSystemState(st.data(), UBaseType_t(st.size()), &total);
        auto find = [&](TaskHandle_t h) -> const TaskStatus_t & {
            for (auto &s : st)
                if (s.xHandle == h) return s;
            // Static, so the returned reference outlives the call; a missing task then yields a
            // zeroed record and the remaining checks still run.
            static TaskStatus_t none{};
            ADD_FAILURE() << "task missing";
            return none;
        };
        EXPECT_EQ(find(xTaskGetCurrentTaskHandle()).eCurrentState, eRunning);
        EXPECT_EQ(find(waiter).eCurrentState, eBlocked);
        EXPECT_EQ(find(parked).eCurrentState, eSuspended);
        EXPECT_EQ(find(busy).eCurrentState, eReady);
        EXPECT_EQ(find(xTimerGetTimerDaemonTaskHandle()).uxCurrentPriority, 2u);
        const TaskStatus_t &idle = find(xTaskGetIdleTaskHandle());
        EXPECT_STREQ(idle.pcTaskName, "(-_-)");
        // Top and base are both inside the stack, hence the + 1: for 512 words they lie 511 apart.
        EXPECT_EQ(idle.pxTopOfStack - idle.pxStackBase + 1, configMINIMAL_STACK_SIZE);
        EXPECT_LE(idle.usStackHighWaterMark, uint32_t(configMINIMAL_STACK_SIZE));
        const TaskStatus_t &b = find(busy);
        EXPECT_EQ(b.pxTopOfStack - b.pxStackBase + 1, 512);
        EXPECT_LT(b.usStackHighWaterMark, 512u);  // measured use of the host stack
        EXPECT_GT(b.ulRunTimeCounter, 0u);
        // 64 bits wide, so that adding up the 32-bit counters cannot wrap.
        uint64_t sum = 0;
        for (auto &s : st) sum += s.ulRunTimeCounter;
        EXPECT_LE(sum, uint64_t(total) + 1);
        EXPECT_EQ(uxTaskGetStackHighWaterMark(busy), b.usStackHighWaterMark);
        // busy has no exit of its own, so it has to be deleted from here.
        vTaskDelete(busy);
    });
}

// At namespace scope because the hook lambda captures nothing.
std::vector<void *> switched_in;

TEST_P(Lifecycle, SwitchHookSeesEveryIncomingTask) {
    boot([] {
        vPortSetTaskSwitchHook([](void *task) {
            // The cap keeps the first 16 switches, and the test looks at only the first two.
            if (switched_in.size() < 16) switched_in.push_back(task);
        });
        // Creating the task gives entry 0, as it outranks the body; its end brings the body back
        // as entry 1, before the delay adds more.
        TaskHandle_t t = spawn("hooked", 12, [] {});
        vTaskDelay(1);
        vPortSetTaskSwitchHook(nullptr);
        ASSERT_GE(switched_in.size(), 2u);
        EXPECT_EQ(switched_in[0], t);
        EXPECT_EQ(switched_in[1], xTaskGetCurrentTaskHandle());
    });
}

KTEST_BOTH_MODES(Lifecycle);

}  // namespace
