/*
 * Turns the JSON text of an update manifest into an UpdateManifest and serves its fields. Loading
 * from a file reads the text into a heap buffer and hands it to the in-memory parser, which fills
 * the struct. Missing members don't fail the parse: they become 0 or an empty string, so a caller
 * has to look at the values it needs. The name table, the pointer list from path_members and the
 * sha256 array share one index order, the enum's. Check the paths before prefixing them, since the
 * check refuses absolute paths.
 */
#include "update_manifest.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cjson/cJSON.h>

#include <memmgr.h>
#include <tavo_crash.h>
#include <toolbox/json_parse.h>
#include <toolbox/path.h>

namespace {

// Clamps to the uint32_t range and drops fractions: 287.9 gives 287, 5000000000 gives 0xFFFFFFFF.
// A missing member and a real 0 look the same to the caller.
uint32_t number_member(const cJSON* root, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
    if(!cJSON_IsNumber(item)) return 0;
    const double value = item->valuedouble;
    if(!(value > 0)) return 0;  // negative and NaN alike
    // Converting a double beyond the target's range is undefined in C++, so large values are
    // caught before the cast.
    if(value >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(value);
}

// A missing or non-string member overwrites with "", so a manifest parsed twice keeps no text from
// the first pass.
void string_member(const cJSON* root, const char* name, TavoString* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
    tavo_string_set_str(out, cJSON_IsString(item) ? item->valuestring : "");
}

// In UpdateManifestPath order.
constexpr std::array<const char*, 5> kPathNames = {
    "updater_stage", "updater_resources", "updater_sil_fw", "updater_sil_radio_fw", "updater_dfu"};

// Returns the string pointers, so writing through them changes the manifest even when it came in
// as const. A new path member needs the same position here, in kPathNames, in sha256 and in the
// enum.
std::array<TavoString*, 5> path_members(const UpdateManifest* manifest) {
    return {manifest->updater_stage, manifest->updater_resources, manifest->updater_sil_fw,
        manifest->updater_sil_radio_fw, manifest->updater_dfu};
}

// Compares whole components, with both slash kinds as separators: "a/../b" is refused at its
// second component, while "..a" and "a..b" pass. An empty path passes too, standing for an absent
// member.
bool path_is_inside(const char* path) {
    if(path[0] == '/' || path[0] == '\\') return false;
    for(const char* at = path; *at != '\0';) {
        const size_t len = strcspn(at, "/\\");
        if(len == 2 && at[0] == '.' && at[1] == '.') return false;
        at += len;
        // Steps over one separator but not past the terminator; "a//b" just yields an empty
        // component.
        if(*at != '\0') at++;
    }
    return true;
}

}  // namespace

extern "C" {

UpdateManifest* updater_manifest_alloc(void) {
    // Zeroed memory makes the numeric fields read 0 until a parse fills them.
    auto* manifest = static_cast<UpdateManifest*>(calloc(1, sizeof(UpdateManifest)));
    manifest->updater_stage = tavo_string_alloc();
    manifest->updater_resources = tavo_string_alloc();
    manifest->updater_sil_fw = tavo_string_alloc();
    manifest->updater_sil_radio_fw = tavo_string_alloc();
    manifest->updater_dfu = tavo_string_alloc();
    manifest->update_name = tavo_string_alloc();
    for(TavoString*& digest : manifest->sha256) digest = tavo_string_alloc();
    return manifest;
}

void updater_manifest_free(UpdateManifest* manifest) {
    if(manifest == nullptr) return;
    tavo_string_free(manifest->updater_stage);
    tavo_string_free(manifest->updater_resources);
    tavo_string_free(manifest->updater_sil_fw);
    tavo_string_free(manifest->updater_sil_radio_fw);
    tavo_string_free(manifest->updater_dfu);
    tavo_string_free(manifest->update_name);
    for(TavoString* digest : manifest->sha256) tavo_string_free(digest);
    free(manifest);
}

bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json, size_t size) {
    tavo_check(manifest != nullptr && json != nullptr && size > 0);
    cJSON* root = json_parse_bounded(json, size);
    // A failed parse gives a null root, which cJSON accepts both here and in the delete. The
    // manifest is still untouched at this point.
    if(!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return false;
    }
    manifest->version = number_member(root, "version");
    manifest->target = number_member(root, "target");
    manifest->updater_stage_crc32 = number_member(root, "updater_stage_crc32");
    const auto paths = path_members(manifest);
    for(size_t i = 0; i < kPathNames.size(); i++) string_member(root, kPathNames[i], paths[i]);
    string_member(root, "update_name", manifest->update_name);
    for(size_t i = 0; i < kPathNames.size(); i++) {
        // The longest name, "updater_sil_radio_fw_sha256", takes 28 bytes with its terminator.
        char name[32];
        snprintf(name, sizeof(name), "%s_sha256", kPathNames[i]);
        string_member(root, name, manifest->sha256[i]);
    }
    cJSON_Delete(root);
    return true;
}

bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file) {
    const uint64_t size = storage_file_size(file);
    // Bounding the size first keeps the narrowing cast exact and the buffer at 2048 bytes or less.
    if(size == 0 || size > UPDATE_MANIFEST_SIZE_MAX) return false;
    auto* text = static_cast<char*>(memmgr_try_alloc(static_cast<size_t>(size) + 1));
    if(text == nullptr) return false;
    bool parsed = false;
    // Seeks to the start, so the position the caller left the file at doesn't matter.
    if(storage_file_seek(file, 0, true) && storage_file_read(file, text, size) == size) {
        text[size] = '\0';
        parsed = updater_manifest_init_from_memory(manifest, text, static_cast<size_t>(size));
    }
    free(text);
    return parsed;
}

bool updater_manifest_paths_are_inside(const UpdateManifest* manifest) {
    for(TavoString* path : path_members(manifest)) {
        if(!path_is_inside(tavo_string_get_cstr(path))) return false;
    }
    return true;
}

// Not idempotent: a second call puts the prefix in front of the already prefixed paths.
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix) {
    TavoString* joined = tavo_string_alloc();
    for(TavoString* path : path_members(manifest)) {
        // An absent path stays empty instead of turning into the bare folder, so later code can
        // still tell it is absent.
        if(tavo_string_empty(path)) continue;
        path_concat(prefix, tavo_string_get_cstr(path), joined);
        tavo_string_set(path, joined);
    }
    tavo_string_free(joined);
}

// The string still belongs to the manifest and goes away with updater_manifest_free. The cast to
// size_t turns a negative value into a huge one, so one comparison covers both ends.
TavoString* updater_manifest_get_path(UpdateManifest* manifest, UpdateManifestPath path) {
    const auto members = path_members(manifest);
    const auto index = static_cast<size_t>(path);
    return index < members.size() ? members[index] : nullptr;
}

TavoString* updater_manifest_get_sha256(UpdateManifest* manifest, UpdateManifestPath path) {
    const auto index = static_cast<size_t>(path);
    return index < kPathNames.size() ? manifest->sha256[index] : nullptr;
}

uint32_t updater_manifest_get_version(const UpdateManifest* manifest) { return manifest->version; }
uint32_t updater_manifest_get_target(const UpdateManifest* manifest) { return manifest->target; }
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest) {
    return manifest->updater_stage_crc32;
}

}  // extern "C"
