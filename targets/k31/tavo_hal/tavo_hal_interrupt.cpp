/*
 * Routes device interrupts to handlers registered at run time and binds the core's fault and
 * clock-failure vectors. Each interrupt id indexes three parallel tables: its hardware line, its
 * vector function and its registered handler with context. vectors_init installs the vectors, init
 * then sets the core's priorities and enables the faults, and drivers add handlers with the
 * set_isr functions. When an interrupt fires, its vector looks up the entry and calls the handler
 * with the stored context.
 */
#include "tavo_hal_interrupt.h"

#include <array>

#include <FreeRTOS.h>
#include <task.h>

#include <k31_ll.h>

#include "tavo_crash.h"
#include "tavo_hal_cortex.h"
#include "tavo_log.h"

#define TAG "TavoHalInterrupt"

namespace {

// Device lines count from 0, so a negative number cannot collide with one.
constexpr int16_t tavo_hal_interrupt_no_line = -1;

constexpr std::array<int16_t, TavoHalInterruptIdMax> tavo_hal_interrupt_lines = {
    78,                                           // SDMMC1
    29, 30, 31, 32, 33, 34, 35, 36,               // GPDMA1 channels 0-7
    80, 81, 82, 83, 84, 85, 86, 87,               // GPDMA1 channels 8-15
    114, 115, 116, 117,                           // LPDMA1 channels 0-3
    118,                                          // DMA2D
    tavo_hal_interrupt_no_line,                   // GPU2D: none on this chip
    tavo_hal_interrupt_no_line,                   // GPU2D error: none on this chip
    61, 62, 63, 126, 64, 65,                      // USART1-3, USART6, UART4, UART5
    9,                                            // RCC
    66,                                           // LPUART1
    67, 68, 98, 110,                              // LPTIM1-4
    106,                                          // UCPD1
    73,                                           // OTG_HS
};

// A null isr marks the slot as free; static storage makes every slot start that way.
struct TavoHalInterruptEntry {
    TavoHalInterruptISR isr;
    void* context;
};

std::array<TavoHalInterruptEntry, TavoHalInterruptIdMax> tavo_hal_interrupt_table;

// Turns a rising priority into the NVIC's scale, where a lower number is more urgent: Lowest (-3)
// gives 13, Normal 10, Highest (3) 7 and KamiSama (6) 4.
constexpr uint32_t tavo_hal_interrupt_level(TavoHalInterruptPriority priority) {
    return static_cast<uint32_t>(10 - static_cast<int32_t>(priority));
}

// The enum has a gap: 4 and 5 lie between Highest and KamiSama and are refused.
bool tavo_hal_interrupt_priority_valid(TavoHalInterruptPriority priority) {
    return (priority >= TavoHalInterruptPriorityLowest && priority <= TavoHalInterruptPriorityHighest) ||
           priority == TavoHalInterruptPriorityKamiSama;
}

void tavo_hal_interrupt_call(TavoHalInterruptId id) {
    const TavoHalInterruptEntry& entry = tavo_hal_interrupt_table[id];
    // An interrupt that fires without a registered handler is fatal.
    tavo_check(entry.isr);
    entry.isr(entry.context);
}

// A hardware vector receives no argument, so the id is built into the function: one instance
// exists per id.
template <TavoHalInterruptId id>
void tavo_hal_interrupt_vector(void) {
    tavo_hal_interrupt_call(id);
}

// Expands the indices 0 to TavoHalInterruptIdMax - 1 into a table of those instances, built at
// compile time and in enum order.
template <size_t... ids>
constexpr std::array<void (*)(void), sizeof...(ids)> tavo_hal_interrupt_make_vectors(std::index_sequence<ids...>) {
    return {&tavo_hal_interrupt_vector<static_cast<TavoHalInterruptId>(ids)>...};
}

constexpr auto tavo_hal_interrupt_vectors =
    tavo_hal_interrupt_make_vectors(std::make_index_sequence<TavoHalInterruptIdMax>());

// Reacts only to a failure of the external high-speed clock and returns for any other cause. The
// flag is acknowledged first, then the system resets.
void tavo_hal_interrupt_nmi(void) {
    if(!READ_BIT(RCC->CIFR, RCC_CIFR_HSECSSF)) return;
    RCC->CICR = RCC_CICR_HSECSSC;
    TAVO_LOG_E(TAG, "HSE CSS fired: resetting system");
    tavo_hal_cortex_system_reset();
}

void tavo_hal_interrupt_tamper(void) {
    if(!READ_BIT(RCC->BDCR, RCC_BDCR_LSECSSD)) return;
    // Monitoring is switched off before the oscillator is judged. If it is still ready, the alarm
    // is treated as passing and monitoring is turned on again below; otherwise the system resets.
    CLEAR_BIT(RCC->BDCR, RCC_BDCR_LSECSSON);
    if(!READ_BIT(RCC->BDCR, RCC_BDCR_LSERDY)) {
        TAVO_LOG_E(TAG, "LSE CSS fired: resetting system");
        tavo_hal_cortex_system_reset();
    }
    TAVO_LOG_E(TAG, "LSE CSS fired: but LSE is alive");
    SET_BIT(RCC->BDCR, RCC_BDCR_LSECSSON);
}

void tavo_hal_interrupt_fpu(void) {
    tavo_crash("FpuFault");
}

// Deliberately does nothing, so a debug monitor exception simply returns.
void tavo_hal_interrupt_debug_monitor(void) {
}

// Exception numbers 16 and up: this chip's device interrupts, in vector order.
constexpr std::array<const char*, 132> tavo_hal_interrupt_device_names = {
    "WWDG", "PVD_PVM", "RTC", "RTC_S", "TAMP", "RAMCFG", "FLASH", "FLASH_S", "GTZC", "RCC",
    "RCC_S", "EXTI0", "EXTI1", "EXTI2", "EXTI3", "EXTI4", "EXTI5", "EXTI6", "EXTI7", "EXTI8",
    "EXTI9", "EXTI10", "EXTI11", "EXTI12", "EXTI13", "EXTI14", "EXTI15", "IWDG", "SAES",
    "GPDMA1_Ch0", "GPDMA1_Ch1", "GPDMA1_Ch2", "GPDMA1_Ch3", "GPDMA1_Ch4", "GPDMA1_Ch5",
    "GPDMA1_Ch6", "GPDMA1_Ch7", "ADC1_2", "DAC1", "FDCAN1_IT0", "FDCAN1_IT1", "TIM1_BRK",
    "TIM1_UP", "TIM1_TRG_COM", "TIM1_CC", "TIM2", "TIM3", "TIM4", "TIM5", "TIM6", "TIM7",
    "TIM8_BRK", "TIM8_UP", "TIM8_TRG_COM", "TIM8_CC", "I2C1_EV", "I2C1_ER", "I2C2_EV",
    "I2C2_ER", "SPI1", "SPI2", "USART1", "USART2", "USART3", "UART4", "UART5", "LPUART1",
    "LPTIM1", "LPTIM2", "TIM15", "TIM16", "TIM17", "COMP", "OTG_HS", "CRS", "FMC", "OCTOSPI1",
    "PWR_S3WU", "SDMMC1", "SDMMC2", "GPDMA1_Ch8", "GPDMA1_Ch9", "GPDMA1_Ch10", "GPDMA1_Ch11",
    "GPDMA1_Ch12", "GPDMA1_Ch13", "GPDMA1_Ch14", "GPDMA1_Ch15", "I2C3_EV", "I2C3_ER", "SAI1",
    "SAI2", "TSC", "AES", "RNG", "FPU", "HASH", "PKA", "LPTIM3", "SPI3", "I2C4_ER", "I2C4_EV",
    "MDF1_FLT0", "MDF1_FLT1", "MDF1_FLT2", "MDF1_FLT3", "UCPD1", "ICACHE", "OTFDEC1",
    "OTFDEC2", "LPTIM4", "DCACHE1", "ADF1", "ADC4", "LPDMA1_Ch0", "LPDMA1_Ch1", "LPDMA1_Ch2",
    "LPDMA1_Ch3", "DMA2D", "DCMI_PSSI", "OCTOSPI2", "MDF1_FLT4", "MDF1_FLT5", "CORDIC", "FMAC",
    "LSECSSD", "USART6", "I2C5_ER", "I2C5_EV", "I2C6_ER", "I2C6_EV", "HSPI1",
};

// Indexed by exception number; null marks numbers that have no name here.
constexpr std::array<const char*, 16> tavo_hal_interrupt_system_names = {
    nullptr, nullptr, "NMI", "HardFault", "MemMgmt", "BusFault", "UsageFault", nullptr,
    nullptr, nullptr, nullptr, "SVC", "DebugMon", nullptr, "PendSV", "SysTick",
};

} // namespace

extern "C" void tavo_hal_interrupt_hard_fault(void);
extern "C" void tavo_hal_interrupt_mem_fault(void);
extern "C" void tavo_hal_interrupt_bus_fault(void);
extern "C" void tavo_hal_interrupt_usage_fault(void);

void tavo_hal_interrupt_vectors_init(void) {
    for(size_t id = 0; id < TavoHalInterruptIdMax; id++) {
        const int16_t line = tavo_hal_interrupt_lines[id];
        if(line != tavo_hal_interrupt_no_line) {
            k31_set_vector(16U + static_cast<uint32_t>(line), tavo_hal_interrupt_vectors[id]);
        }
    }
    k31_set_vector(16U + TAMP_IRQn, tavo_hal_interrupt_tamper);
    k31_set_vector(16U + FPU_IRQn, tavo_hal_interrupt_fpu);
    k31_set_vector(2, tavo_hal_interrupt_nmi);
    k31_set_vector(3, tavo_hal_interrupt_hard_fault);
    k31_set_vector(4, tavo_hal_interrupt_mem_fault);
    k31_set_vector(5, tavo_hal_interrupt_bus_fault);
    k31_set_vector(6, tavo_hal_interrupt_usage_fault);
    k31_set_vector(12, tavo_hal_interrupt_debug_monitor);
    // Comes last, when the fault vectors it relies on are in place.
    k31_catch_faults();
}

void tavo_hal_interrupt_init(void) {
    NVIC_SetPriority(TAMP_IRQn, 0);
    NVIC_EnableIRQ(TAMP_IRQn);
    // The least urgent level, so a context switch waits until other interrupt handlers have
    // finished.
    NVIC_SetPriority(PendSV_IRQn, 15);
    NVIC_SetPriority(FPU_IRQn, 15);
    NVIC_EnableIRQ(FPU_IRQn);
    // Masks the floating-point exception sources, although the FPU line itself is enabled.
    CLEAR_BIT(SYSCFG->FPUIMR, SYSCFG_FPUIMR_FPU_IE);
    // Without these enables, memory, bus and usage faults would escalate to HardFault and miss
    // their own handlers.
    SET_BIT(SCB->SHCSR, SCB_SHCSR_MEMFAULTENA_Msk | SCB_SHCSR_BUSFAULTENA_Msk | SCB_SHCSR_USGFAULTENA_Msk);
    TAVO_LOG_I(TAG, "Init OK");
}

// Picks the priority by the moment of the call: KamiSama (level 4) before the scheduler has
// started, Normal (level 10) afterwards.
void tavo_hal_interrupt_set_isr(TavoHalInterruptId id, TavoHalInterruptISR isr, void* context) {
    const TavoHalInterruptPriority priority = xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED
                                                  ? TavoHalInterruptPriorityKamiSama
                                                  : TavoHalInterruptPriorityNormal;
    tavo_hal_interrupt_set_isr_ex(id, priority, isr, context);
}

// Registers a handler, or removes it when isr is null. The priority must be valid even for a
// removal, and ids without a line on this chip are fatal.
void tavo_hal_interrupt_set_isr_ex(TavoHalInterruptId id, TavoHalInterruptPriority priority,
                                   TavoHalInterruptISR isr, void* context) {
    tavo_check(id < TavoHalInterruptIdMax);
    tavo_check(tavo_hal_interrupt_priority_valid(priority));
    const int16_t line = tavo_hal_interrupt_lines[id];
    tavo_check(line != tavo_hal_interrupt_no_line);
    const IRQn_Type irq = static_cast<IRQn_Type>(line);
    const uint32_t level = tavo_hal_interrupt_level(priority);
    TavoHalInterruptEntry& entry = tavo_hal_interrupt_table[id];
    if(isr) {
        // A handler cannot be replaced directly: the old one must first be removed with a null
        // isr.
        tavo_check(entry.isr == nullptr);
    } else {
        // The line is disabled before the entry is emptied, otherwise an interrupt in between
        // would find no handler and crash.
        NVIC_DisableIRQ(irq);
        NVIC_ClearPendingIRQ(irq);
    }
    entry.isr = isr;
    entry.context = context;
    // Makes the new entry visible before the line is enabled, since the interrupt may fire at
    // once.
    __DMB();
    if(isr) {
        // Drops a request left over from before the registration, so the handler does not start on
        // an old event.
        NVIC_ClearPendingIRQ(irq);
        NVIC_SetPriority(irq, NVIC_EncodePriority(NVIC_GetPriorityGrouping(), level, 0));
        NVIC_EnableIRQ(irq);
    }
}

uint32_t tavo_hal_interrupt_get_time_in_isr_total(void) {
    return 0;
}

const char* tavo_hal_interrupt_get_name(uint32_t exception_number) {
    if(exception_number < tavo_hal_interrupt_system_names.size()) {
        return tavo_hal_interrupt_system_names[exception_number];
    }
    // Cannot underflow, because smaller numbers have returned above. Exception 94 gives index 78,
    // "SDMMC1"; numbers from 148 up give null.
    const uint32_t device = exception_number - tavo_hal_interrupt_system_names.size();
    return device < tavo_hal_interrupt_device_names.size() ? tavo_hal_interrupt_device_names[device] : nullptr;
}
