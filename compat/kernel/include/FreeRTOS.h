/* Kernel base definitions: our own kernel with the FreeRTOS API subset this system uses, on the
 * simulated core. Static creation only; every object lives in memory the caller supplies. */
#ifndef INC_FREERTOS_H
#define INC_FREERTOS_H

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"
#include "portmacro.h"

#ifdef __cplusplus
extern "C" {
#endif

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS (pdTRUE)
#define pdFAIL (pdFALSE)
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)
#define errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY (-1)

#define pdMS_TO_TICKS(ms) ((TickType_t)(((uint64_t)(ms) * (uint64_t)configTICK_RATE_HZ) / 1000U))
#define pdTICKS_TO_MS(t) ((TickType_t)(((uint64_t)(t) * 1000U) / (uint64_t)configTICK_RATE_HZ))

typedef void (*TaskFunction_t)(void *);

/* Storage the caller supplies for each object; opaque, sized for the kernel's control blocks. */
typedef struct { void *opaque[64]; } StaticTask_t;
typedef struct { void *opaque[24]; } StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;
typedef struct { void *opaque[12]; } StaticEventGroup_t;
typedef struct { void *opaque[16]; } StaticStreamBuffer_t;
typedef struct { void *opaque[16]; } StaticTimer_t;

/* The heap (supplied by the runtime). */
void *pvPortMalloc(size_t size);
void vPortFree(void *p);

/* Memory of the kernel's own tasks (supplied by the application), taken by vTaskStartScheduler. */
void vApplicationGetIdleTaskMemory(StaticTask_t **tcb, StackType_t **stack, uint32_t *stack_words);
void vApplicationGetTimerTaskMemory(StaticTask_t **tcb, StackType_t **stack, uint32_t *stack_words);
#if configUSE_IDLE_HOOK
void vApplicationIdleHook(void);
#endif
#if configUSE_TICK_HOOK
void vApplicationTickHook(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
