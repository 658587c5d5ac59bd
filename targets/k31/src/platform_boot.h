#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <tavo_string.h>
#include <update_manifest.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The update stage loader: returns only when no stage could be started. */
void platform_boot_to_update(void);

/* Its steps, in order. */
void platform_boot_update_sys_init(void);
bool platform_boot_update_mount_fs(void);
/* The manifest's path as a FatFs path, or NULL. */
TavoString* platform_boot_read_manifest_path(const char* pointer_path);
UpdateManifest* platform_boot_load_update_config(const char* manifest_path);
/* A heap buffer with the checked stage, or false. */
bool platform_boot_load_and_verify_stage(UpdateManifest* manifest, uint8_t** buffer, uint32_t* size);
__attribute__((noreturn)) void platform_boot_jump_to_stage(uint8_t* buffer, uint32_t size);
void platform_boot_exec_update(void);
void platform_boot_update_sys_deinit(void);

#ifdef __cplusplus
}
#endif
