#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <storage.h>
#include <tavo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An update bundle's "update.json": the stage program and its checksum, and the paths of the files
 * the stage uses, relative to the manifest's folder, each with its SHA-256. The manifest is signed
 * as a whole (its signature lies beside it), so the digests vouch for every file it names. */
typedef struct {
    uint32_t version;
    uint32_t updater_stage_crc32;
    TavoString* updater_stage;
    TavoString* updater_resources;
    TavoString* updater_sil_fw;
    TavoString* updater_sil_radio_fw;
    TavoString* updater_dfu;
    TavoString* update_name;
    /* The whole number: a target of 287 is not target 31. */
    uint32_t target;
    /* "<path member>_sha256": 64 hex digits per path member, in UpdateManifestPath order. */
    TavoString* sha256[5];
} UpdateManifest;

typedef enum {
    UpdateManifestPathStage = 0,
    UpdateManifestPathResources = 1,
    UpdateManifestPath917 = 2,
    UpdateManifestPath917Radio = 3,
    UpdateManifestPathDfu = 4,
} UpdateManifestPath;

/* The largest manifest the stage loader reads. */
#define UPDATE_MANIFEST_SIZE_MAX 2047u

UpdateManifest* updater_manifest_alloc(void);
void updater_manifest_free(UpdateManifest* manifest);
/* False when the text does not parse as a JSON object (or nests too deep). */
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json, size_t size);
/* Reads the whole open file, at most UPDATE_MANIFEST_SIZE_MAX bytes; an empty, larger or short
 * file gives false. */
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file);
/* Whether every non-empty path member is relative and has no ".." component, so that joined to
 * the manifest's folder it stays inside the bundle. */
bool updater_manifest_paths_are_inside(const UpdateManifest* manifest);
/* Every non-empty path member becomes prefix, "/", and the member trimmed of whitespace and '/'. */
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix);
/* NULL for a value that names no path member. */
TavoString* updater_manifest_get_path(UpdateManifest* manifest, UpdateManifestPath path);
/* The SHA-256 (hex) the manifest gives for a path member; NULL for a value that names none. */
TavoString* updater_manifest_get_sha256(UpdateManifest* manifest, UpdateManifestPath path);
uint32_t updater_manifest_get_version(const UpdateManifest* manifest);
uint32_t updater_manifest_get_target(const UpdateManifest* manifest);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest);

#ifdef __cplusplus
}
#endif
