#pragma once

#include <stdbool.h>

#include <storage.h>

#include "update_manifest.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1,
    UpdateConfigValidationManifestFolderNotFound = 2,
    UpdateConfigValidationManifestInvalid = 3,
    UpdateConfigValidationStageMissing = 4,
    UpdateConfigValidationStageIntegrityError = 5,
    UpdateConfigValidationManifestPointerCreateError = 6,
    UpdateConfigValidationManifestPointerCheckError = 7,
    UpdateConfigValidationTargetMismatch = 8,
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10,
} UpdateConfigValidation;

typedef struct {
    Storage* storage;
    File* file;
    UpdateManifest* config;
} UpdateConfig;

/* The pointer file the stage loader follows to a bundle's manifest. */
#define UPDATE_POINTER_FILE_PATH "/ext/.sys_update.txt"
/* Marks an installed update that the next boot must apply: the boot mode lives in backup SRAM,
 * which a power cut clears, this file on the card does not. */
#define UPDATE_PENDING_FILE_PATH "/ext/.sys_update_pending"
/* The longest manifest path the stage loader reads from the pointer file. */
#define UPDATE_POINTER_PATH_MAX 255u

UpdateConfig* update_config_alloc(void);
void update_config_free(UpdateConfig* update_config);
/* Checks the bundle whose manifest is manifest_path: path, the manifest's signature (the file
 * beside it, UPDATE_SIGNATURE_SUFFIX), version, target, stage size, CRC-32 and vector table, the
 * SHA-256 of every file the manifest names, and that the folder holds nothing else. */
UpdateConfigValidation update_config_load(UpdateConfig* update_config, const char* manifest_path);
const char* update_config_validation_get_error_str(UpdateConfigValidation code);
/* Writes the manifest's path (a "/data" path as its "/ext" path) to the pointer file through a
 * side file, so that a failed write leaves the previous pointer whole. */
bool update_config_write_pointer_file(Storage* storage, const char* manifest_path);
/* Writes the pending mark; false when it could not be created. */
bool update_config_mark_pending(Storage* storage);
/* Whether the mark was there; it is removed either way. */
bool update_config_take_pending(Storage* storage);
/* The path the stage loader can follow for manifest_path: "/data" resolved to "/ext", then under
 * "/ext" or "/bkp" and at most UPDATE_POINTER_PATH_MAX bytes; false otherwise. */
bool update_config_resolve_manifest_path(const char* manifest_path, TavoString* resolved);

#ifdef __cplusplus
}
#endif
