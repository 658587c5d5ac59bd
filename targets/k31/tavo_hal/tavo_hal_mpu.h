#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TavoHalMpuRegionNULL = 0,
    TavoHalMpuRegionStack = 1,
} TavoHalMpuRegion;

/* The MPU on, the first megabyte guarded against NULL-pointer writes and calls; from then on the
 * kernel's task switch moves the stack guard to the thread about to run. */
void tavo_hal_mpu_init(void);
void tavo_hal_mpu_enable(void);
void tavo_hal_mpu_disable(void);
void tavo_hal_mpu_protect_no_access(TavoHalMpuRegion region, uint32_t address, uint32_t size);
void tavo_hal_mpu_protect_read_only(TavoHalMpuRegion region, uint32_t address, uint32_t size);
/* A 32-byte read-only guard at the bottom of the stack of the thread about to run. */
void tavo_hal_mpu_set_stack_protection(uint32_t* stack);

#ifdef __cplusplus
}
#endif
