/*
 * Brings the runtime up around the FreeRTOS scheduler. tavo_init comes first, then tavo_run, and
 * both insist on thread context with the scheduler not yet started. While starting, the kernel
 * calls back into the two hooks at the end for the memory of its idle and timer tasks.
 */
#include "tavo.h"

#include <FreeRTOS.h>
#include <task.h>

#include <cstdlib>

#include "memmgr.h"
#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_port.h"
#include "tavo_record.h"
#include "tavo_thread.h"

namespace {

constexpr uint32_t tavo_idle_task_stack_words = 128;
constexpr uint32_t tavo_timer_task_stack_words = 256;

void tavo_check_before_kernel() {
    tavo_check(!tavo_kernel_is_irq_or_masked());
    tavo_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
}

// The size is in stack words, not bytes: 128 words of a 4-byte StackType_t take 512 bytes from the
// pool.
void tavo_task_memory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words, uint32_t words) {
    *tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
    *stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(words * sizeof(StackType_t)));
    *stack_words = words;
}

} // namespace

void tavo_init(void) {
    tavo_check_before_kernel();
    tavo_port_catch_abort();
    tavo_thread_init();
    tavo_log_init();
    tavo_record_init();
}

void tavo_run(void) {
    tavo_check_before_kernel();
    vTaskStartScheduler();
}

void tavo_background(void) {
    tavo_thread_scrub();
}

// Takes the place of the C library's abort, so library code that gives up ends in tavo_crash.
void abort(void) noexcept {
    tavo_crash("AbortHandler");
}

void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words) {
    tavo_task_memory(tcb, stack, stack_words, tavo_idle_task_stack_words);
}

void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words) {
    tavo_task_memory(tcb, stack, stack_words, tavo_timer_task_stack_words);
}
