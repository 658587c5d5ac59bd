#include "tavo_hal_interrupt.h"

#include <array>

namespace {

constexpr uint32_t tavo_hal_interrupt_first_device = 16;

constexpr std::array<const char*, 16> tavo_hal_interrupt_system_names = {
    nullptr, nullptr, "NMI", "HardFault", "MemMgmt", "BusFault", "UsageFault", nullptr,
    nullptr, nullptr, nullptr, "SVC", "DebugMon", nullptr, "PendSV", "SysTick",
};

constexpr std::array<const char*, 63> tavo_hal_interrupt_device_names = {
    "WWDG", "PVD_PVM", "TAMP", "RTC_WKUP", "FLASH", "RCC",
    "EXTI0", "EXTI1", "EXTI2", "EXTI3", "EXTI4",
    "DMA1_Ch1", "DMA1_Ch2", "DMA1_Ch3", "DMA1_Ch4", "DMA1_Ch5", "DMA1_Ch6", "DMA1_Ch7",
    "ADC1", "USB_HP", "USB_LP", "C2SEV_PWR_C2H", "COMP", "EXTI9_5",
    "TIM1_BRK", "TIM1_UP_TIM16", "TIM1_TRG_COM_TIM17", "TIM1_CC", "TIM2", "PKA",
    "I2C1_EV", "I2C1_ER", "I2C3_EV", "I2C3_ER", "SPI1", "SPI2", "USART1", "LPUART1", "SAI1", "TSC",
    "EXTI15_10", "RTC_Alarm", "CRS", "PWR_SOTF_BLE", "IPCC_C1_RX", "IPCC_C1_TX", "HSEM",
    "LPTIM1", "LPTIM2", "LCD", "QUADSPI", "AES1", "AES2", "RNG", "FPU",
    "DMA2_Ch1", "DMA2_Ch2", "DMA2_Ch3", "DMA2_Ch4", "DMA2_Ch5", "DMA2_Ch6", "DMA2_Ch7",
    "DMAMUX1_OVR",
};

} // namespace

uint32_t tavo_hal_interrupt_get_time_in_isr_total(void) {
    return 0;
}

const char* tavo_hal_interrupt_get_name(uint32_t exception_number) {
    if(exception_number < tavo_hal_interrupt_first_device) {
        return tavo_hal_interrupt_system_names[exception_number];
    }
    const uint32_t device = exception_number - tavo_hal_interrupt_first_device;
    return device < tavo_hal_interrupt_device_names.size() ? tavo_hal_interrupt_device_names[device] : nullptr;
}
