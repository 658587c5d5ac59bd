#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t magic;
    uint32_t version;
} NvmHeader;

/* The record at the start of the backup SRAM, the only state that survives a reset. */
typedef struct {
    NvmHeader header;
    uint32_t flags;
    uint8_t boot_mode;
    uint8_t padding[3];
    uint32_t fault_data;
    uint32_t switch_pos;
} NvmData;

typedef enum {
    TavoHalNvmFlagDebug = 0,
    TavoHalNvmFlagDetailedFilename = 1,
    TavoHalNvmFlagStorageFormatInternal = 2,
    TavoHalNvmFlagCount = 3,
} TavoHalNvmFlag;

typedef enum {
    TavoHalNvmBootModeNormal = 0,
    TavoHalNvmBootModeUpdate = 1,
} TavoHalNvmBootMode;

void tavo_hal_nvm_init_early(void);
void tavo_hal_nvm_init(void);
void tavo_hal_nvm_reset(void);
/* False for a flag number of 32 or more. */
bool tavo_hal_nvm_is_flag_set(TavoHalNvmFlag flag);
/* A flag number of 32 or more, or a bit that does not stick, is fatal. */
void tavo_hal_nvm_set_flag(TavoHalNvmFlag flag);
void tavo_hal_nvm_reset_flag(TavoHalNvmFlag flag);
TavoHalNvmBootMode tavo_hal_nvm_get_boot_mode(void);
void tavo_hal_nvm_set_boot_mode(TavoHalNvmBootMode mode);

#ifdef __cplusplus
}
#endif
