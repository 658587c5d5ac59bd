#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

void front_display_scan_init(void);
void front_display_scan_start(void);
void front_display_scan_deinit(void);
/* The driver has armed a transfer: start it at the next frame-sync point. */
void front_display_scan_data_sync_enable(void);
void front_display_scan_output_enable(bool enable);

#ifdef __cplusplus
}
#endif
