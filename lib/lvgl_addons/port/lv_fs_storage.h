/* The graphics layer's drive 'C': files and directories on the card through the storage
 * service. */
#pragma once

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

extern lv_fs_drv_t lv_storage_fs_driver;

/* Opens the "storage" record (waiting until the service exists) and registers the drive. */
void lv_storage_driver_init(void);

/* True for a path inside one of the card's volumes or the per-application folders (the storage
 * service refuses "." and ".." steps). */
bool lv_storage_path_is_allowed(const char* path);

#ifdef __cplusplus
}
#endif
