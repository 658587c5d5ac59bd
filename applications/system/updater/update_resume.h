#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Start hook: removes a temp upload a power cut left, and applies an accepted update whose boot
 * mode a power cut cleared. */
void update_on_system_start(void);

#ifdef __cplusplus
}
#endif
