#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Before the kernel: the early 4 MHz set-up. */
void tavo_hal_init_early(void);
/* From the thread "Init": full speed and the drivers. */
void tavo_hal_init(void);
/* Before a jump into the ROM bootloader. */
void tavo_hal_deinit_early(void);

#ifdef __cplusplus
}
#endif
