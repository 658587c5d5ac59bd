// Misuse ends in the kernel assertion, or the core's abort, with a clear message, never in undefined behaviour.
#include "kernel_fixture.hpp"

#include "queue.h"
#include "semphr.h"
#include "stream_buffer.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// One misuse: body provokes it, message is the part of the regular expression that is specific to
// it, and name becomes the test name suffix, so it must be unique and made of letters, digits or
// underscores.
struct Misuse {
    const char *name;
    const char *message;
    std::function<void()> body;
};

// At namespace scope so that the interrupt handler and the lambdas without captures can reach it.
SemaphoreHandle_t sem;

void blocking_handler() { xSemaphoreTake(sem, 10); }

// Built on first use and then shared, so an index from the test range names the same case in the
// test body and in the name generator.
const std::vector<Misuse> &cases() {
    static const std::vector<Misuse> all = {
        {"NullQueue", "invalid queue", [] { xQueueSend(nullptr, "x", 0); }},
        {"NullTask", "invalid task handle", [] { vTaskDelete(reinterpret_cast<TaskHandle_t>(&sem)); }},
        {"BlockingInInterrupt", "FromISR form",
         [] {
             static StaticSemaphore_t sb;
             // Created empty, so the take in the handler would have to wait.
             sem = xSemaphoreCreateBinaryStatic(&sb);
             sim_nvic_set_handler(7, blocking_handler);
             sim_nvic_set_priority(7, 10);
             sim_nvic_enable(7);
             // Pended only once handler, priority and enable are set.
             sim_nvic_set_pending(7);
             sim_cpu_preempt();
         }},
        {"BlockingWithPrimask", "interrupts masked",
         [] {
             portDISABLE_INTERRUPTS();
             vTaskDelay(5);
         }},
        {"BlockingInCriticalSection", "interrupts masked",
         [] {
             taskENTER_CRITICAL();
             vTaskDelay(5);
         }},
        {"BlockingWithSchedulerSuspended", "scheduler suspended",
         [] {
             vTaskSuspendAll();
             vTaskDelay(5);
         }},
        {"MutexGivenByNonHolder", "does not hold it",
         [] {
             static StaticSemaphore_t mb;
             sem = xSemaphoreCreateMutexStatic(&mb);
             // The holder outranks the body, so it owns the mutex and is blocked before spawn
             // returns; the give below then comes from a task that does not hold it.
             ktest::spawn("holder", 12, [] {
                 xSemaphoreTake(sem, 0);
                 vTaskDelay(portMAX_DELAY);
             });
             xSemaphoreGive(sem);
         }},
        {"SecondBlockedStreamReader", "second task blocked receiving",
         [] {
             static StaticStreamBuffer_t b;
             static uint8_t storage[5];
             static StreamBufferHandle_t sb = xStreamBufferCreateStatic(4, 1, storage, &b);
             // The first reader blocks on the empty buffer; the second one, started at i = 1,
             // triggers the assertion.
             for (int i = 0; i < 2; ++i)
                 ktest::spawn("reader", 12, [] {
                     uint8_t c;
                     xStreamBufferReceive(sb, &c, 1, portMAX_DELAY);
                 });
         }},
        {"NotificationIndexOutOfRange", "index out of range",
         [] { xTaskNotifyIndexed(xTaskGetCurrentTaskHandle(), 3, 1, eSetBits); }},
        {"TaskFunctionReturns", "task function returned",
         [] {
             // Static storage, because the control block and stack must outlast this lambda's
             // frame.
             static StaticTask_t tcb;
             static StackType_t stack[128];
             xTaskCreateStatic([](void *) {}, "returns", 128, nullptr, 12, stack, &tcb);
         }},
    };
    return all;
}

class MisuseTest : public ::testing::TestWithParam<size_t> {};

TEST_P(MisuseTest, EndsInKernelAssertion) {
    const Misuse &m = cases()[GetParam()];
    // The statement runs in a child process, so each case boots its own kernel and the parent
    // never starts one. Status 3 is what vAssertCalled exits with.
    EXPECT_EXIT(ktest::run(m.body), ::testing::ExitedWithCode(3), std::string("kernel: .*") + m.message);
}

// Host threads only post inputs; one that touches the core itself stops the process at once.
TEST(MisuseDeathTest, HostThreadTouchingTheCoreAborts) {
    // Joining keeps the body waiting until the host thread has made its call.
    EXPECT_DEATH(ktest::run([] { std::thread([] { sim_cpu_preempt(); }).join(); }),
                 "sim/cpu: core used from a host thread that is not a core context");
}

// The range excludes its end, giving indices 0 to size - 1, so a new entry in cases() becomes a
// test without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, MisuseTest, ::testing::Range(size_t(0), cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) { return std::string(cases()[info.param].name); });

}  // namespace
