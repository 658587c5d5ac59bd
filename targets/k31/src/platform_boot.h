#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The update stage loader: returns only when no stage could be started. */
void platform_boot_to_update(void);

#ifdef __cplusplus
}
#endif
