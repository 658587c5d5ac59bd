#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The CPU frequency in Hz, as the chip's start-up code keeps it. */
extern uint32_t SystemCoreClock;

typedef enum {
    TavoHalClockHwSdMmc12 = 0,
    TavoHalClockHwSAI1 = 1,
} TavoHalClockHW;

void tavo_hal_clock_init_early(void);
void tavo_hal_clock_init(void);
void tavo_hal_clock_deinit_early(void);
/* The kernel clock of `hw` in Hz, after checking the tree is the one tavo_hal_clock_init builds. */
uint32_t tavo_hal_clock_get_freq(TavoHalClockHW hw);

#ifdef __cplusplus
}
#endif
