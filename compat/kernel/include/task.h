/* Tasks, scheduler control, task notifications. */
#ifndef INC_TASK_H
#define INC_TASK_H

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h before task.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Declares what tasks and the port use to create tasks, control the scheduler and send
   notifications. A task is known by a pointer to a struct left incomplete here, so callers hold
   handles and cannot reach the fields. The critical-section, interrupt and yield macros pass
   straight to the port layer. The notification macros are shorthand for the generic functions:
   they fill in index 0, or NULL for the previous value, where the caller gives none. The tick
   functions marked for port use are driven by the SysTick work and by tickless idle. */
struct tskTaskControlBlock;
typedef struct tskTaskControlBlock *TaskHandle_t;

/* Shared states are one higher here than in kern::State, which has no running value: Ready is 0
   there and eReady is 1. A plain cast between the two would be off by one. */
typedef enum { eRunning = 0, eReady, eBlocked, eSuspended, eDeleted, eInvalid } eTaskState;

typedef enum {
    eNoAction = 0,
    eSetBits,
    eIncrement,
    eSetValueWithOverwrite,
    eSetValueWithoutOverwrite
} eNotifyAction;

/* A snapshot of one task, as reported by uxTaskGetSystemState. */
typedef struct xTASK_STATUS {
    TaskHandle_t xHandle;
    const char *pcTaskName;
    UBaseType_t xTaskNumber;
    eTaskState eCurrentState;
    UBaseType_t uxCurrentPriority; /* including inheritance */
    /* The level the task falls back to when it gives its last mutex. */
    UBaseType_t uxBasePriority;
    /* 32 bits of microseconds span about 71 minutes, while the kernel's own run time is kept in 64
       bits. */
    uint32_t ulRunTimeCounter;
    StackType_t *pxStackBase;      /* lowest word of the supplied stack */
    StackType_t *pxTopOfStack;     /* highest word of the supplied stack */
    StackType_t *pxEndOfStack;     /* the same: stacks grow down from here */
    uint32_t usStackHighWaterMark; /* words, measured on the host */
} TaskStatus_t;

#define tskIDLE_PRIORITY ((UBaseType_t)0U)
/* Compare with these names and not for truth: "not started" is nonzero as well, and only
   "suspended" is 0. */
#define taskSCHEDULER_SUSPENDED ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING ((BaseType_t)2)

/* In an interrupt this just requests a switch; in a task it goes behind tasks of equal priority
   and switches. */
#define taskYIELD() portYIELD()
/* Sections nest by a counter, so after two enters the mask drops at the second exit. */
#define taskENTER_CRITICAL() portENTER_CRITICAL()
#define taskEXIT_CRITICAL() portEXIT_CRITICAL()
/* Returns the previous mask, which must be handed to the matching exit; nesting works through
   these saved values. */
#define taskENTER_CRITICAL_FROM_ISR() portSET_INTERRUPT_MASK_FROM_ISR()
#define taskEXIT_CRITICAL_FROM_ISR(x) portCLEAR_INTERRUPT_MASK_FROM_ISR(x)
/* Not counted: a single enable undoes any number of disables. */
#define taskDISABLE_INTERRUPTS() portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS() portENABLE_INTERRUPTS()

/* Tasks */
TaskHandle_t xTaskCreateStatic(TaskFunction_t code, const char *name, uint32_t stack_words, void *param,
                               UBaseType_t priority, StackType_t *stack, StaticTask_t *tcb);
void vTaskDelete(TaskHandle_t task);          /* NULL: the caller; the control block stays readable */
void vTaskSuspend(TaskHandle_t task);         /* NULL or the caller only */
void vTaskDelay(TickType_t ticks);            /* 0 yields */
void vTaskPrioritySet(TaskHandle_t task, UBaseType_t priority);
UBaseType_t uxTaskPriorityGet(TaskHandle_t task);
UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t task);
eTaskState eTaskGetState(TaskHandle_t task);
char *pcTaskGetName(TaskHandle_t task);
/* StackType_t is 32 bits wide, so a result of 100 means 400 bytes. */
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t task); /* words */
uint8_t *pxTaskGetStackStart(TaskHandle_t task); /* NULL: the caller; lowest address of the supplied stack */
/* The index must stay below configNUM_THREAD_LOCAL_STORAGE_POINTERS, the size of the array in the
   control block. */
void *pvTaskGetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index);
void vTaskSetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index, void *value);
TaskHandle_t xTaskGetCurrentTaskHandle(void); /* NULL before any task exists */
TaskHandle_t xTaskGetIdleTaskHandle(void);
UBaseType_t uxTaskGetNumberOfTasks(void);
UBaseType_t uxTaskGetSystemState(TaskStatus_t *status, UBaseType_t count, uint32_t *total_run_time);

/* Scheduler */
void vTaskStartScheduler(void);               /* returns only on failure */
BaseType_t xTaskGetSchedulerState(void);
/* Switches that fall due from here on are put off until xTaskResumeAll. */
void vTaskSuspendAll(void);
BaseType_t xTaskResumeAll(void);              /* pdTRUE when it switched */
TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);
/* Does not switch by itself: the SysTick work calls it with the kernel's mask raised and turns
   pdTRUE into a switch request. */
BaseType_t xTaskIncrementTick(void);          /* port use: pdTRUE when a switch is due */
void vTaskStepTick(TickType_t ticks);         /* port use: tickless idle */

/* Notifications (indices 0..configTASK_NOTIFICATION_ARRAY_ENTRIES-1) */
BaseType_t xTaskGenericNotify(TaskHandle_t task, UBaseType_t index, uint32_t value, eNotifyAction action,
                              uint32_t *previous);
BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t task, UBaseType_t index, uint32_t value,
                                     eNotifyAction action, uint32_t *previous, BaseType_t *woken);
BaseType_t xTaskGenericNotifyWait(UBaseType_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                                  uint32_t *value, TickType_t ticks);
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t task, UBaseType_t index);
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t task, UBaseType_t index, uint32_t bits); /* returns value before */

#define xTaskNotifyIndexed(t, i, v, a) xTaskGenericNotify((t), (i), (v), (a), NULL)
/* The forms without an index use slot 0, which stream buffers also block on, so a task that uses
   both must expect them to meet there. */
#define xTaskNotify(t, v, a) xTaskGenericNotify((t), 0, (v), (a), NULL)
#define xTaskNotifyAndQueryIndexed(t, i, v, a, p) xTaskGenericNotify((t), (i), (v), (a), (p))
#define xTaskNotifyIndexedFromISR(t, i, v, a, w) xTaskGenericNotifyFromISR((t), (i), (v), (a), NULL, (w))
#define xTaskNotifyFromISR(t, v, a, w) xTaskGenericNotifyFromISR((t), 0, (v), (a), NULL, (w))
#define xTaskNotifyAndQueryIndexedFromISR(t, i, v, a, p, w) xTaskGenericNotifyFromISR((t), (i), (v), (a), (p), (w))
#define xTaskNotifyWaitIndexed(i, e, x, v, t) xTaskGenericNotifyWait((i), (e), (x), (v), (t))
#define xTaskNotifyWait(e, x, v, t) xTaskGenericNotifyWait(0, (e), (x), (v), (t))
#define xTaskNotifyStateClearIndexed(t, i) xTaskGenericNotifyStateClear((t), (i))
#define xTaskNotifyStateClear(t) xTaskGenericNotifyStateClear((t), 0)
#define ulTaskNotifyValueClearIndexed(t, i, b) ulTaskGenericNotifyValueClear((t), (i), (b))
#define ulTaskNotifyValueClear(t, b) ulTaskGenericNotifyValueClear((t), 0, (b))

#ifdef __cplusplus
}
#endif

#endif
