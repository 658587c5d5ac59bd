#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A time-out on the cycle counter. */
typedef struct {
    uint32_t start;
    uint32_t value;
} TavoHalCortexTimer;

typedef enum {
    TavoHalCortexJumpDFU = 0,   /* the system ROM bootloader */
    TavoHalCortexJumpSRAM = 1,
    TavoHalCortexJumpFlash = 2,
} TavoHalCortexJumpType;

/* Trace, the cycle counter, flash prefetch and the instruction cache. */
void tavo_hal_cortex_init_early(void);

uint32_t tavo_hal_cortex_instructions_per_microsecond(void);
void tavo_hal_cortex_delay_us(uint32_t microseconds);
TavoHalCortexTimer tavo_hal_cortex_timer_get(uint32_t timeout_us);
bool tavo_hal_cortex_timer_is_expired(TavoHalCortexTimer timer);

__attribute__((noreturn)) void tavo_hal_cortex_system_reset(void);
__attribute__((noreturn)) void tavo_hal_cortex_jump(TavoHalCortexJumpType type);
uint32_t tavo_hal_cortex_resolve_jump_address(TavoHalCortexJumpType type);
__attribute__((noreturn)) void tavo_hal_cortex_switch(uint32_t address);

/* Debugger attached through Stop and Standby. */
void tavo_hal_debug_enable(void);
void tavo_hal_debug_disable(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* A time-out of any length in milliseconds on the cycle-counter timer, which spans 2^32 cycles
 * at most: the time is taken in 64 bits and waited for in chunks. */
class TavoHalCortexDeadline {
public:
    explicit TavoHalCortexDeadline(uint32_t timeout_ms);
    bool expired();

private:
    void next();
    uint64_t remaining_us;
    TavoHalCortexTimer timer;
};
#endif
