#include "tavo_hal_os.h"

#include <FreeRTOS.h>
#include <task.h>

#include <k31_mcu.h>

#include "tavo_log.h"

#define TAG "TavoHalOs"

namespace {

constexpr uint32_t tavo_hal_os_systick_exception = 15;

} // namespace

void tavo_hal_os_init(void) {
    // The start-up code's vector table holds it on the device.
    k31_set_vector(tavo_hal_os_systick_exception, TavoSysTick_Handler);
    TAVO_LOG_I(TAG, "Init OK");
}

void tavo_hal_os_tick(void) {
    if(xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) xPortSysTickHandler();
}

void TavoSysTick_Handler(void) {
    tavo_hal_os_tick();
}
