#include "update_config.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <mbedtls/sha256.h>

#include <memmgr.h>
#include <tavo_crash.h>
#include <tavo_hal_version.h>
#include <tavo_log.h>
#include <tavo_record.h>
#include <tavo_thread.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/path.h>

#include "update_stage.h"

#define TAG "Updater"

namespace {

constexpr const char* kValidationMessages[] = {
    "OK",
    "Manifest path invalid",
    "Manifest folder not found",
    "Manifest invalid",
    "Stage missing",
    "Stage integrity error",
    "Manifest pointer create error",
    "Manifest pointer check error",
    "Target mismatch",
    "Outdated manifest version",
    "Unspecified error",
};
constexpr uint32_t kManifestVersion = 1;
constexpr size_t kStageChunk = 512;
constexpr char kPointerSide[] = UPDATE_POINTER_FILE_PATH ".tmp";

bool has_volume_prefix(std::string_view path, std::string_view volume) {
    return path.substr(0, volume.size()) == volume && (path.size() == volume.size() || path[volume.size()] == '/');
}

struct StageSums {
    uint32_t crc;
    uint8_t vectors[8];
    uint8_t digest[UPDATE_STAGE_DIGEST_SIZE];
};

// CRC-32, SHA-256 and the vector table of the open stage in one pass; the piece read at a time
// comes from the heap, as the shell command's stack is small.
bool stage_sums(File* file, uint64_t size, StageSums* sums) {
    auto* chunk = static_cast<uint8_t*>(memmgr_try_alloc(kStageChunk));
    if(chunk == nullptr) return false;
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    mbedtls_sha256_starts_ret(&sha, 0);
    sums->crc = 0;
    memset(sums->vectors, 0, sizeof(sums->vectors));
    uint64_t done = 0;
    bool ok = storage_file_seek(file, 0, true);
    while(ok && done < size) {
        const size_t want = size - done < kStageChunk ? static_cast<size_t>(size - done) : kStageChunk;
        ok = storage_file_read(file, chunk, want) == want;
        if(!ok) break;
        if(done < sizeof(sums->vectors)) {
            const size_t head = want < sizeof(sums->vectors) - done ? want : sizeof(sums->vectors) - done;
            memcpy(sums->vectors + done, chunk, head);
        }
        sums->crc = crc32_calc_buffer(sums->crc, chunk, want);
        mbedtls_sha256_update_ret(&sha, chunk, want);
        done += want;
    }
    mbedtls_sha256_finish_ret(&sha, sums->digest);
    mbedtls_sha256_free(&sha);
    free(chunk);
    return ok;
}

UpdateConfigValidation check_stage(UpdateConfig* update_config) {
    UpdateManifest* manifest = update_config->config;
    const char* stage = tavo_string_get_cstr(manifest->updater_stage);
    if(tavo_string_empty(manifest->updater_stage)) {
        TAVO_LOG_E(TAG, "Stage path is empty in manifest");
        return UpdateConfigValidationStageMissing;
    }
    if(!storage_file_open(update_config->file, stage, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TAVO_LOG_E(TAG, "Failed to open stage file %s", stage);
        return UpdateConfigValidationStageMissing;
    }
    const uint64_t size = storage_file_size(update_config->file);
    StageSums sums;
    const bool size_ok = update_stage_size_valid(size);
    const bool read = size_ok && stage_sums(update_config->file, size, &sums);
    storage_file_close(update_config->file);
    if(!size_ok) {
        TAVO_LOG_E(TAG, "Stage %s size %" PRIu64 " outside 1 to %u bytes", stage, size, UPDATE_STAGE_SIZE_MAX);
        return UpdateConfigValidationStageIntegrityError;
    }
    if(!read) {
        TAVO_LOG_E(TAG, "Failed to read stage file %s", stage);
        return UpdateConfigValidationStageMissing;
    }
    const uint32_t expected = manifest->updater_stage_crc32;
    if(sums.crc != expected) {
        TAVO_LOG_E(TAG, "Stage %s CRC mismatch: expected %08" PRIX32 ", got %08" PRIX32, stage, expected, sums.crc);
        return UpdateConfigValidationStageIntegrityError;
    }
    if(!update_stage_entry_valid(sums.vectors, size)) {
        TAVO_LOG_E(TAG, "Stage %s has no valid stack pointer and entry point", stage);
        return UpdateConfigValidationStageIntegrityError;
    }
    if(!update_stage_signature_valid(sums.digest, tavo_string_get_cstr(manifest->updater_stage_signature))) {
        TAVO_LOG_E(TAG, "Stage %s signature invalid", stage);
        return UpdateConfigValidationStageIntegrityError;
    }
    return UpdateConfigValidationOK;
}

// The bundle is for this device and in the format it reads.
UpdateConfigValidation check_identity(const UpdateManifest* manifest) {
    const uint32_t device_target = tavo_hal_version_get_hw_target();
    if(manifest->version != kManifestVersion) {
        TAVO_LOG_E(TAG, "Manifest version mismatch: expected %d, got %lu", static_cast<int>(kManifestVersion),
            static_cast<unsigned long>(manifest->version));
        return UpdateConfigValidationOutdatedManifestVersion;
    }
    if(manifest->target != device_target) {
        TAVO_LOG_E(TAG, "Target mismatch: manifest for '%u', device is '%u'", static_cast<unsigned>(manifest->target),
            static_cast<unsigned>(device_target));
        return UpdateConfigValidationTargetMismatch;
    }
    return UpdateConfigValidationOK;
}

UpdateConfigValidation check_manifest(UpdateConfig* update_config, const char* manifest_path) {
    TavoString* dirname = tavo_string_alloc();
    path_extract_dirname(manifest_path, dirname);
    UpdateConfigValidation result = UpdateConfigValidationOK;
    UpdateManifest* manifest = update_config->config;
    if(!storage_file_open(update_config->file, manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TAVO_LOG_E(TAG, "Failed to open manifest '%s'", manifest_path);
        result = UpdateConfigValidationManifestPathInvalid;
    } else {
        const bool parsed = updater_manifest_init_from_file(manifest, update_config->file);
        storage_file_close(update_config->file);
        if(!parsed) {
            TAVO_LOG_E(TAG, "Failed to read manifest '%s'", manifest_path);
            result = UpdateConfigValidationManifestInvalid;
        } else if(!updater_manifest_paths_are_inside(manifest)) {
            TAVO_LOG_E(TAG, "Manifest '%s' names a path outside its folder", manifest_path);
            result = UpdateConfigValidationManifestInvalid;
        }
    }
    if(result == UpdateConfigValidationOK) {
        updater_manifest_prefix_paths(manifest, tavo_string_get_cstr(dirname));
        TAVO_LOG_I(TAG, "Updater stage from manifest: %s", tavo_string_get_cstr(manifest->updater_stage));
    }
    tavo_string_free(dirname);
    return result;
}

}  // namespace

extern "C" {

UpdateConfig* update_config_alloc(void) {
    auto* update_config = static_cast<UpdateConfig*>(malloc(sizeof(UpdateConfig)));
    update_config->storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    update_config->file = storage_file_alloc(update_config->storage);
    update_config->config = updater_manifest_alloc();
    return update_config;
}

void update_config_free(UpdateConfig* update_config) {
    tavo_check(update_config != nullptr);
    updater_manifest_free(update_config->config);
    storage_file_free(update_config->file);
    tavo_record_close(RECORD_STORAGE);
    free(update_config);
}

bool update_config_resolve_manifest_path(const char* manifest_path, TavoString* resolved) {
    const std::string_view path(manifest_path);
    if(has_volume_prefix(path, "/data")) {
        tavo_string_printf(resolved, "/ext/apps_data/%s%s", tavo_thread_get_appid(tavo_thread_get_current_id()),
            manifest_path + strlen("/data"));
    } else {
        tavo_string_set_str(resolved, manifest_path);
    }
    const std::string_view out(tavo_string_get_cstr(resolved));
    return out.size() <= UPDATE_POINTER_PATH_MAX && out.size() > strlen("/ext/") &&
           (has_volume_prefix(out, "/ext") || has_volume_prefix(out, "/bkp"));
}

UpdateConfigValidation update_config_load(UpdateConfig* update_config, const char* manifest_path) {
    tavo_check(update_config != nullptr && manifest_path != nullptr);
    TavoString* resolved = tavo_string_alloc();
    UpdateConfigValidation result = UpdateConfigValidationOK;
    if(!update_config_resolve_manifest_path(manifest_path, resolved)) {
        TAVO_LOG_E(TAG, "Manifest path '%s' is not a path the stage loader can follow", manifest_path);
        result = UpdateConfigValidationManifestPathInvalid;
    } else {
        result = check_manifest(update_config, tavo_string_get_cstr(resolved));
    }
    if(result == UpdateConfigValidationOK) result = check_identity(update_config->config);
    if(result == UpdateConfigValidationOK) result = check_stage(update_config);
    tavo_string_free(resolved);
    return result;
}

const char* update_config_validation_get_error_str(UpdateConfigValidation code) {
    const auto index = static_cast<size_t>(code);
    return index < sizeof(kValidationMessages) / sizeof(kValidationMessages[0]) ? kValidationMessages[index]
                                                                                : "Unknown error code";
}

bool update_config_write_pointer_file(Storage* storage, const char* manifest_path) {
    tavo_check(storage != nullptr && manifest_path != nullptr);
    TAVO_LOG_D(TAG, "Saving '%s' to pointer file", manifest_path);
    TavoString* resolved = tavo_string_alloc();
    bool written = false;
    if(!update_config_resolve_manifest_path(manifest_path, resolved)) {
        TAVO_LOG_E(TAG, "Manifest path '%s' is not a path the stage loader can follow", manifest_path);
    } else if(!storage_file_exists(storage, tavo_string_get_cstr(resolved))) {
        TAVO_LOG_E(TAG, "Manifest path '%s' does not exist", manifest_path);
    } else {
        File* file = storage_file_alloc(storage);
        const size_t size = tavo_string_size(resolved);
        if(!storage_file_open(file, kPointerSide, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            TAVO_LOG_E(TAG, "Failed to open pointer file %s for writing: %s", kPointerSide,
                storage_error_get_desc(storage_file_get_error(file)));
        } else if(storage_file_write(file, tavo_string_get_cstr(resolved), size) != size) {
            TAVO_LOG_E(TAG, "Failed to write to pointer file %s: %s", kPointerSide,
                storage_error_get_desc(storage_file_get_error(file)));
        } else {
            written = true;
        }
        storage_file_close(file);
        storage_file_free(file);
        FS_Error error = FSE_OK;
        if(written && (error = storage_common_replace(storage, kPointerSide, UPDATE_POINTER_FILE_PATH)) != FSE_OK) {
            TAVO_LOG_E(TAG, "Failed to replace pointer file %s: %s", UPDATE_POINTER_FILE_PATH,
                storage_error_get_desc(error));
            written = false;
        }
        if(!written) storage_simply_remove(storage, kPointerSide);
    }
    tavo_string_free(resolved);
    return written;
}

}  // extern "C"
