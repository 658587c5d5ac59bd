/*
 * Hands the kernel static memory for its idle and timer tasks, starts the scheduler with a test
 * body in a task of its own, and gives bodies helper tasks from a fixed pool. run() leaves a
 * pointer to the body in test_body, which test_task follows once scheduled before it ends the run
 * through boardrun::finish(). No state is reset afterwards, so it all serves a single boot.
 */
#include "kernel_fixture.hpp"

#include <unistd.h>

#include <cstdio>

#include "board_run.hpp"

namespace {

StaticTask_t idle_tcb, timer_tcb, test_tcb;
StackType_t idle_stack[configMINIMAL_STACK_SIZE];
StackType_t timer_stack[configTIMER_TASK_STACK_DEPTH];
StackType_t test_stack[1024];

constexpr int kPool = 64;
struct Slot {
    StaticTask_t tcb;
    StackType_t stack[512];
    std::function<void()> body;
};
Slot *pool = new Slot[kPool];
int pool_used = 0;

const std::function<void()> *test_body;

void test_task(void *) {
    (*test_body)();
    boardrun::finish();
    vTaskSuspend(nullptr);
}

void slot_task(void *arg) {
    static_cast<Slot *>(arg)->body();
    vTaskDelete(nullptr);
}

}  // namespace

extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t **tcb, StackType_t **stack, uint32_t *words) {
    *tcb = &idle_tcb;
    *stack = idle_stack;
    *words = configMINIMAL_STACK_SIZE;
}

extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t **tcb, StackType_t **stack, uint32_t *words) {
    *tcb = &timer_tcb;
    *stack = timer_stack;
    *words = configTIMER_TASK_STACK_DEPTH;
}

extern "C" void vAssertCalled(const char *file, int line) {
    fprintf(stderr, "FreeRTOS Assert (%s:%d)\n", file, line);
    fflush(stderr);
    // Leaves without running exit handlers; misuse_test.cpp expects this status of 3.
    _exit(3);
}

namespace ktest {

void run(const std::function<void()> &body, const Options &options) {
    test_body = &body;
    boardrun::run([options] {
        sim_clock_set_mode(options.mode);
        sim_clock_set_start_tick(options.start_tick);
        if (options.before_start) options.before_start();
        xTaskCreateStatic(test_task, "test", 1024, nullptr, options.priority, test_stack, &test_tcb);
        vTaskStartScheduler();
        ADD_FAILURE() << "vTaskStartScheduler returned";
    });
}

TaskHandle_t spawn(const char *name, UBaseType_t priority, std::function<void()> body) {
    if (pool_used == kPool) {
        ADD_FAILURE() << "task pool exhausted";
        return nullptr;
    }
    // A slot is not handed out again after its task ends, so 64 counts spawns per process, not
    // live tasks.
    Slot &s = pool[pool_used++];
    // Must precede the create call: a task that outranks the caller runs body before that call
    // returns.
    s.body = std::move(body);
    return xTaskCreateStatic(slot_task, name, 512, &s, priority, s.stack, &s.tcb);
}

void run_tasks_above(UBaseType_t prio) {
    UBaseType_t mine = uxTaskPriorityGet(nullptr);
    // Dropping the priority switches at once to ready tasks above prio; the caller resumes when
    // they block.
    vTaskPrioritySet(nullptr, prio);
    vTaskPrioritySet(nullptr, mine);
}

std::string mode_name(const ::testing::TestParamInfo<sim_clock_mode_t> &info) {
    return info.param == SIM_CLOCK_VIRTUAL ? "Virtual" : "RealTime";
}

}  // namespace ktest
