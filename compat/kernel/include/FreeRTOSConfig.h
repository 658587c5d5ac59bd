/* Kernel configuration of this system. */
#ifndef FREERTOS_CONFIG_H
#define FREERTOS_CONFIG_H

#define configTICK_RATE_HZ 1000
#define configMAX_PRIORITIES 32
#define configMAX_TASK_NAME_LEN 32
#define configMINIMAL_STACK_SIZE 128
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 3
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 2
#define configUSE_PREEMPTION 1
#define configUSE_TIME_SLICING 1
#define configIDLE_SHOULD_YIELD 1
#define configUSE_MUTEXES 1
#define configUSE_RECURSIVE_MUTEXES 1
#define configUSE_COUNTING_SEMAPHORES 1
#define configUSE_TASK_NOTIFICATIONS 1
#define configSUPPORT_STATIC_ALLOCATION 1
#define configSUPPORT_DYNAMIC_ALLOCATION 0
#define configUSE_TIMERS 1
#define configTIMER_TASK_PRIORITY 2
#define configTIMER_QUEUE_LENGTH 10
#define configTIMER_TASK_STACK_DEPTH 256
#define configUSE_TICKLESS_IDLE 1
#define configUSE_IDLE_HOOK 0 /* 1: the idle task calls vApplicationIdleHook() */
#define configUSE_TICK_HOOK 0 /* 1: every tick calls vApplicationTickHook() */
#define configGENERATE_RUN_TIME_STATS 1
#define configUSE_TRACE_FACILITY 1
#define configPRIO_BITS 4
#define configKERNEL_INTERRUPT_PRIORITY (15 << (8 - configPRIO_BITS))
#define configMAX_SYSCALL_INTERRUPT_PRIORITY (5 << (8 - configPRIO_BITS))
#define configINITIAL_TICK_COUNT 0 /* the simulator's start tick overrides it (sim_clock_set_start_tick) */

#ifdef __cplusplus
extern "C" {
#endif
/* Supplied by the application: a failed kernel assertion. Never returns. */
void vAssertCalled(const char *file, int line);
#ifdef __cplusplus
}
#endif
#define configASSERT(x) \
    do { \
        if (!(x)) vAssertCalled(__FILE__, __LINE__); \
    } while (0)

#endif
