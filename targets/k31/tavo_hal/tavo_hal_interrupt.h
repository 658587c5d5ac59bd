#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*TavoHalInterruptISR)(void* context);

typedef enum {
    TavoHalInterruptIdSdMmc1,
    TavoHalInterruptIdGPDMA1Channel0,
    TavoHalInterruptIdGPDMA1Channel1,
    TavoHalInterruptIdGPDMA1Channel2,
    TavoHalInterruptIdGPDMA1Channel3,
    TavoHalInterruptIdGPDMA1Channel4,
    TavoHalInterruptIdGPDMA1Channel5,
    TavoHalInterruptIdGPDMA1Channel6,
    TavoHalInterruptIdGPDMA1Channel7,
    TavoHalInterruptIdGPDMA1Channel8,
    TavoHalInterruptIdGPDMA1Channel9,
    TavoHalInterruptIdGPDMA1Channel10,
    TavoHalInterruptIdGPDMA1Channel11,
    TavoHalInterruptIdGPDMA1Channel12,
    TavoHalInterruptIdGPDMA1Channel13,
    TavoHalInterruptIdGPDMA1Channel14,
    TavoHalInterruptIdGPDMA1Channel15,
    TavoHalInterruptIdLPDMA1Channel0,
    TavoHalInterruptIdLPDMA1Channel1,
    TavoHalInterruptIdLPDMA1Channel2,
    TavoHalInterruptIdLPDMA1Channel3,
    TavoHalInterruptIdDMA2D,
    TavoHalInterruptIdGPU2D,
    TavoHalInterruptIdGPU2DError,
    TavoHalInterruptIdUsart1,
    TavoHalInterruptIdUsart2,
    TavoHalInterruptIdUsart3,
    TavoHalInterruptIdUsart6,
    TavoHalInterruptIdUart4,
    TavoHalInterruptIdUart5,
    TavoHalInterruptIdRcc,
    TavoHalInterruptIdLPUART1,
    TavoHalInterruptIdLPTIM1,
    TavoHalInterruptIdLPTIM2,
    TavoHalInterruptIdLPTIM3,
    TavoHalInterruptIdLPTIM4,
    TavoHalInterruptIdUCPD1,
    TavoHalInterruptIdUSBHS,
    TavoHalInterruptIdMax,
} TavoHalInterruptId;

typedef enum {
    TavoHalInterruptPriorityLowest = -3,
    TavoHalInterruptPriorityLower = -2,
    TavoHalInterruptPriorityLow = -1,
    TavoHalInterruptPriorityNormal = 0,
    TavoHalInterruptPriorityHigh = 1,
    TavoHalInterruptPriorityHigher = 2,
    TavoHalInterruptPriorityHighest = 3,
    TavoHalInterruptPriorityKamiSama = 6,
} TavoHalInterruptPriority;

/* Binds the vector table (the start-up code's job on the device) and catches host faults as
 * the core's faults. First step of the early start. */
void tavo_hal_interrupt_vectors_init(void);
void tavo_hal_interrupt_init(void);
void tavo_hal_interrupt_set_isr(TavoHalInterruptId id, TavoHalInterruptISR isr, void* context);
void tavo_hal_interrupt_set_isr_ex(TavoHalInterruptId id, TavoHalInterruptPriority priority,
                                   TavoHalInterruptISR isr, void* context);

/* Time in interrupts is not measured on this target: 0. */
uint32_t tavo_hal_interrupt_get_time_in_isr_total(void);
/* A short name for a Cortex-M exception number of this chip, or NULL. */
const char* tavo_hal_interrupt_get_name(uint32_t exception_number);

/* The fault handlers' reports from the fault status words (the handlers then crash). */
void tavo_hal_interrupt_print_mem_fault(uint32_t cfsr, uint32_t mmfar);
void tavo_hal_interrupt_print_bus_fault(uint32_t cfsr, uint32_t bfar);
void tavo_hal_interrupt_print_usage_fault(uint32_t cfsr);

#ifdef __cplusplus
}
#endif
