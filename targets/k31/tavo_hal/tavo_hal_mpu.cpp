/*
 * Programs two MPU regions: a fixed one over the lowest addresses and a small one that follows the
 * running thread's stack. Both protect calls end in one helper that turns the MPU off, writes the
 * region and turns it on again, so the MPU is enabled afterwards whatever its state before.
 * Initialisation also registers the hook that moves the stack guard at each task switch.
 */
#include "tavo_hal_mpu.h"

#include <FreeRTOS.h>
#include <task.h>

#include <k31_ll.h>

#include "tavo_crash.h"
#include "tavo_log.h"

#define TAG "MPU"

namespace {

constexpr uint32_t tavo_hal_mpu_null_size = 0x100000U;
constexpr uint32_t tavo_hal_mpu_guard_size = 32U;
constexpr uint32_t tavo_hal_mpu_guard_align = 64U;
constexpr uint8_t tavo_hal_mpu_attr_index = 0;

// AP[2:1]: read-only for privileged code only, or read-only for everyone; never executable.
void tavo_hal_mpu_protect(TavoHalMpuRegion region, uint32_t address, uint32_t size, bool privileged_only) {
    // The MPU works in 32-byte steps, and the low bits of its address registers hold attributes
    // instead.
    tavo_check(address % 32U == 0 && size % 32U == 0);
    tavo_hal_mpu_disable();
    ARM_MPU_SetMemAttr(tavo_hal_mpu_attr_index, ARM_MPU_ATTR(ARM_MPU_ATTR_NON_CACHEABLE, ARM_MPU_ATTR_NON_CACHEABLE));
    // The limit is the region's last byte, hence the minus one: address 0 with size 0x100000 ends
    // at 0xFFFFF.
    ARM_MPU_SetRegion(region, ARM_MPU_RBAR(address, ARM_MPU_SH_NON, 1U, privileged_only ? 0U : 1U, 1U),
                      ARM_MPU_RLAR(address + size - 1U, tavo_hal_mpu_attr_index));
    tavo_hal_mpu_enable();
}

void tavo_hal_mpu_guard_task(void* task) {
    uint8_t* base = pxTaskGetStackStart(static_cast<TaskHandle_t>(task));
    tavo_hal_mpu_set_stack_protection(reinterpret_cast<uint32_t*>(base));
}

} // namespace

void tavo_hal_mpu_init(void) {
    tavo_hal_mpu_enable();
    tavo_hal_mpu_protect_no_access(TavoHalMpuRegionNULL, 0, tavo_hal_mpu_null_size);
    vPortSetTaskSwitchHook(tavo_hal_mpu_guard_task);
    // Started from a running thread: its guard is due now, not at its next switch.
    if(xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) tavo_hal_mpu_guard_task(xTaskGetCurrentTaskHandle());
    TAVO_LOG_I(TAG, "Init OK");
}

void tavo_hal_mpu_enable(void) {
    __DMB();
    // PRIVDEFENA keeps the default memory map for privileged code outside the regions; without it
    // those accesses would fault.
    MPU->CTRL = MPU_CTRL_ENABLE_Msk | MPU_CTRL_PRIVDEFENA_Msk;
    __DSB();
    __ISB();
}

void tavo_hal_mpu_disable(void) {
    __DMB();
    MPU->CTRL = 0;
    __DSB();
    __ISB();
}

void tavo_hal_mpu_protect_no_access(TavoHalMpuRegion region, uint32_t address, uint32_t size) {
    tavo_hal_mpu_protect(region, address, size, true);
}

void tavo_hal_mpu_protect_read_only(TavoHalMpuRegion region, uint32_t address, uint32_t size) {
    tavo_hal_mpu_protect(region, address, size, false);
}

void tavo_hal_mpu_set_stack_protection(uint32_t* stack) {
    const uint32_t base = k31_ram_address(stack);
    // Rounds up so that the guard never starts below the stack: base 0x20001008 gives 0x20001040,
    // guarded to 0x2000105F. An aligned base stays as it is.
    const uint32_t guard = (base + tavo_hal_mpu_guard_align - 1U) & ~(tavo_hal_mpu_guard_align - 1U);
    tavo_hal_mpu_protect_read_only(TavoHalMpuRegionStack, guard, tavo_hal_mpu_guard_size);
}
