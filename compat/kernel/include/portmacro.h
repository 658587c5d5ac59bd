/* Port layer of the kernel on the simulated core (sim/cpu). */
#ifndef PORTMACRO_H
#define PORTMACRO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define portCHAR char
#define portFLOAT float
#define portDOUBLE double
#define portLONG long
#define portSHORT short
#define portSTACK_TYPE uint32_t
#define portBASE_TYPE long

typedef portSTACK_TYPE StackType_t;
typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;

#define portMAX_DELAY ((TickType_t)0xffffffffUL)
#define portTICK_TYPE_IS_ATOMIC 1
#define portSTACK_GROWTH (-1)
#define portTICK_PERIOD_MS ((TickType_t)1000 / configTICK_RATE_HZ)
#define portBYTE_ALIGNMENT 8

/* Critical sections raise BASEPRI to the kernel's mask; interrupts above it still run. */
void vPortEnterCritical(void);
void vPortExitCritical(void);
uint32_t ulPortRaiseBASEPRI(void);            /* returns the previous mask */
void vPortSetBASEPRI(uint32_t mask);
void vPortDisableInterrupts(void);            /* PRIMASK */
void vPortEnableInterrupts(void);
void vPortYield(void);
void vPortYieldFromISR(BaseType_t switch_required);
BaseType_t xPortIsInsideInterrupt(void);      /* pdTRUE in a handler */
void xPortSysTickHandler(void);               /* the kernel's SysTick work; called by the SysTick vector */
void vPortSuppressTicksAndSleep(TickType_t expected_idle_ticks); /* idle hook, weak default returns at once */
/* Called at the scheduler start and on every context switch with the task about to run (the MPU
 * guard), with the kernel's mask raised; NULL for none. */
void vPortSetTaskSwitchHook(void (*hook)(void *task_in));
uint32_t ulPortGetRunTimeCounterValue(void);  /* run-time stats clock: simulated microseconds */

#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()
#define portSET_INTERRUPT_MASK_FROM_ISR() ulPortRaiseBASEPRI()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortSetBASEPRI(x)
#define portDISABLE_INTERRUPTS() vPortDisableInterrupts()
#define portENABLE_INTERRUPTS() vPortEnableInterrupts()
#define portYIELD() vPortYield()
#define portYIELD_FROM_ISR(x) vPortYieldFromISR((BaseType_t)(x))
#define portEND_SWITCHING_ISR(x) vPortYieldFromISR((BaseType_t)(x))
#define portSUPPRESS_TICKS_AND_SLEEP(x) vPortSuppressTicksAndSleep(x)
#define portGET_RUN_TIME_COUNTER_VALUE() ulPortGetRunTimeCounterValue()
#define portCONFIGURE_TIMER_FOR_RUN_TIME_STATS()
#define portNOP()

#ifdef __cplusplus
}
#endif

#endif
