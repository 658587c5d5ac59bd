#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Early phase: binds the SysTick vector and logs "Init OK". */
void tavo_hal_os_init(void);
/* SysTick's work: the kernel tick, once the scheduler runs. */
void tavo_hal_os_tick(void);
void TavoSysTick_Handler(void);

#ifdef __cplusplus
}
#endif
