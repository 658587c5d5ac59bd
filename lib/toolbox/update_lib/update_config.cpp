/*
 * Decides whether an update bundle on storage can be installed, and writes the two small files
 * that lead the stage loader and the next boot to it. update_config_load resolves the path,
 * verifies the signature over the manifest's bytes, parses them, then checks identity, the stage,
 * the other named files and the folder's contents, stopping at the first failure. The steps share
 * one UpdateConfig: its single file handle, closed before the next file is opened, and its parsed
 * manifest. The pointer file and the pending mark are written by separate calls that do not run
 * these checks.
 */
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

// Indexed by the numeric value of UpdateConfigValidation, 0 to 10, so the order must follow that
// enum and a new code needs its text at the matching position.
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
// Counted from the manifest's own folder as depth 0: a folder at depth 4 is still read, one at
// depth 5 fails the walk.
constexpr unsigned kFolderDepthMax = 4;
// A total for the whole walk, subfolders included, not a limit per folder: the 65th entry fails
// the bundle even if the manifest names it.
constexpr size_t kFolderEntriesMax = 64;
constexpr size_t kEntryNameSize = 256;
// The literals join into "/ext/.sys_update.txt.tmp", in the same folder as the pointer file it
// replaces.
constexpr char kPointerSide[] = UPDATE_POINTER_FILE_PATH ".tmp";

// Matches whole path components: for "/data", both "/data" and "/data/x" match, while "/database"
// does not, because its sixth character is not a slash. A path shorter than the volume gives a
// shorter substr and compares unequal, so the index is not reached.
bool has_volume_prefix(std::string_view path, std::string_view volume) {
    return path.substr(0, volume.size()) == volume && (path.size() == volume.size() || path[volume.size()] == '/');
}

struct FileSums {
    uint32_t crc;
    // Zero-filled past the end of a file shorter than 8 bytes: a 5-byte file leaves the last three
    // bytes zero.
    uint8_t vectors[8];
    uint8_t digest[UPDATE_STAGE_DIGEST_SIZE];
};

// CRC-32, SHA-256 and the first 8 bytes (a stage's vector table) of the open file in one pass; the
// piece read at a time comes from the heap, as the shell command's stack is small.
bool file_sums(File* file, uint64_t size, FileSums* sums) {
    auto* chunk = static_cast<uint8_t*>(memmgr_try_alloc(kStageChunk));
    if(chunk == nullptr) return false;
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    // The 0 selects SHA-256; 1 would select SHA-224.
    mbedtls_sha256_starts_ret(&sha, 0);
    sums->crc = 0;
    memset(sums->vectors, 0, sizeof(sums->vectors));
    uint64_t done = 0;
    // Rewinds first, so the sums cover the file from its start wherever the handle stood. With
    // size 0 the loop is skipped and the result is still true, so callers that need content must
    // check the size.
    bool ok = storage_file_seek(file, 0, true);
    while(ok && done < size) {
        // The last piece is only what remains: 1300 bytes are read as 512, 512 and 276. A read
        // shorter than asked ends the pass as a failure.
        const size_t want = size - done < kStageChunk ? static_cast<size_t>(size - done) : kStageChunk;
        ok = storage_file_read(file, chunk, want) == want;
        if(!ok) break;
        // With 512-byte pieces this runs for the first one only, as done is already 512 on the
        // second.
        if(done < sizeof(sums->vectors)) {
            const size_t head = want < sizeof(sums->vectors) - done ? want : sizeof(sums->vectors) - done;
            memcpy(sums->vectors + done, chunk, head);
        }
        // The previous result is fed back as the seed, so the value equals a CRC over the whole
        // file in one call.
        sums->crc = crc32_calc_buffer(sums->crc, chunk, want);
        mbedtls_sha256_update_ret(&sha, chunk, want);
        done += want;
    }
    // Also runs after a failed read, when the digest covers only part of the file; the sums mean
    // something only if the function returns true.
    mbedtls_sha256_finish_ret(&sha, sums->digest);
    mbedtls_sha256_free(&sha);
    free(chunk);
    return ok;
}

// The sums of the file at path; false (and *size unset) when it cannot be opened or read whole.
bool sums_of_path(UpdateConfig* update_config, const char* path, uint64_t* size, FileSums* sums) {
    if(!storage_file_open(update_config->file, path, FSAM_READ, FSOM_OPEN_EXISTING)) return false;
    *size = storage_file_size(update_config->file);
    const bool read = file_sums(update_config->file, *size, sums);
    storage_file_close(update_config->file);
    return read;
}

// Needs the manifest parsed and its paths already prefixed with the folder. An absent or
// unreadable stage is reported as missing, while a stage that was read but fails a check is an
// integrity error, with only the log telling which check it was.
UpdateConfigValidation check_stage(UpdateConfig* update_config) {
    UpdateManifest* manifest = update_config->config;
    const char* stage = tavo_string_get_cstr(manifest->updater_stage);
    if(tavo_string_empty(manifest->updater_stage)) {
        TAVO_LOG_E(TAG, "Stage path is empty in manifest");
        return UpdateConfigValidationStageMissing;
    }
    if(!storage_file_exists(update_config->storage, stage)) {
        TAVO_LOG_E(TAG, "Failed to open stage file %s", stage);
        return UpdateConfigValidationStageMissing;
    }
    uint64_t size = 0;
    FileSums sums;
    if(!sums_of_path(update_config, stage, &size, &sums)) {
        TAVO_LOG_E(TAG, "Failed to read stage file %s", stage);
        return UpdateConfigValidationStageMissing;
    }
    if(!update_stage_size_valid(size)) {
        TAVO_LOG_E(TAG, "Stage %s size %" PRIu64 " outside 1 to %u bytes", stage, size, UPDATE_STAGE_SIZE_MAX);
        return UpdateConfigValidationStageIntegrityError;
    }
    const uint32_t expected = manifest->updater_stage_crc32;
    if(sums.crc != expected) {
        TAVO_LOG_E(TAG, "Stage %s CRC mismatch: expected %08" PRIX32 ", got %08" PRIX32, stage, expected, sums.crc);
        return UpdateConfigValidationStageIntegrityError;
    }
    // The 8 bytes are two 32-bit words, the stack pointer and the entry point; the size goes along
    // because the entry point is judged against the stage's extent.
    if(!update_stage_entry_valid(sums.vectors, size)) {
        TAVO_LOG_E(TAG, "Stage %s has no valid stack pointer and entry point", stage);
        return UpdateConfigValidationStageIntegrityError;
    }
    if(!update_digest_matches(sums.digest, tavo_string_get_cstr(manifest->sha256[UpdateManifestPathStage]))) {
        TAVO_LOG_E(TAG, "Stage %s differs from its signed digest", stage);
        return UpdateConfigValidationStageIntegrityError;
    }
    return UpdateConfigValidationOK;
}

// Every other file the manifest names is there and is the file that was signed.
UpdateConfigValidation check_named_files(UpdateConfig* update_config) {
    UpdateManifest* manifest = update_config->config;
    // Starts after the stage, which check_stage has already covered. The loop relies on the enum
    // values from Resources to Dfu being consecutive.
    for(int member = UpdateManifestPathResources; member <= UpdateManifestPathDfu; member++) {
        const auto which = static_cast<UpdateManifestPath>(member);
        const TavoString* path = updater_manifest_get_path(manifest, which);
        // An empty path means the manifest names no such file, which is allowed here, unlike an
        // empty stage path.
        if(tavo_string_empty(path)) continue;
        uint64_t size = 0;
        FileSums sums;
        if(!sums_of_path(update_config, tavo_string_get_cstr(path), &size, &sums)) {
            TAVO_LOG_E(TAG, "Failed to read bundle file %s", tavo_string_get_cstr(path));
            return UpdateConfigValidationStageIntegrityError;
        }
        if(!update_digest_matches(sums.digest, tavo_string_get_cstr(updater_manifest_get_sha256(manifest, which)))) {
            TAVO_LOG_E(TAG, "Bundle file %s differs from its signed digest", tavo_string_get_cstr(path));
            return UpdateConfigValidationStageIntegrityError;
        }
    }
    return UpdateConfigValidationOK;
}

// The bundle is for this device and in the format it reads.
UpdateConfigValidation check_identity(const UpdateManifest* manifest) {
    const uint32_t device_target = tavo_hal_version_get_hw_target();
    // Equality, not a minimum: a manifest with a higher version is refused too, under the same
    // outdated code.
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

// The signature file beside the manifest: exactly its hex digits.
bool read_signature(UpdateConfig* update_config, const char* manifest_path, char (&hex)[UPDATE_SIGNATURE_HEX_SIZE + 2]) {
    TavoString* path = tavo_string_alloc_printf("%s%s", manifest_path, UPDATE_SIGNATURE_SUFFIX);
    size_t got = 0;
    if(storage_file_open(update_config->file, tavo_string_get_cstr(path), FSAM_READ, FSOM_OPEN_EXISTING)) {
        // Asks for one byte more than a signature has, so a longer file shows up as a wrong count;
        // even a trailing newline makes it fail. The buffer has room for that byte and the
        // terminator, so hex[got] stays in bounds.
        got = storage_file_read(update_config->file, hex, UPDATE_SIGNATURE_HEX_SIZE + 1);
    }
    storage_file_close(update_config->file);
    tavo_string_free(path);
    hex[got] = '\0';
    return got == UPDATE_SIGNATURE_HEX_SIZE;
}

// The manifest's text, read whole, is what the trusted key signed: only then is it parsed.
UpdateConfigValidation read_signed_manifest(UpdateConfig* update_config, const char* manifest_path) {
    if(!storage_file_open(update_config->file, manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_close(update_config->file);
        TAVO_LOG_E(TAG, "Failed to open manifest '%s'", manifest_path);
        return UpdateConfigValidationManifestPathInvalid;
    }
    const uint64_t size = storage_file_size(update_config->file);
    char* text = nullptr;
    // The size limit is tested before allocating, and the extra byte is for the terminator. The &&
    // order matters: an empty or oversized file leaves text null and skips the read.
    bool read = size > 0 && size <= UPDATE_MANIFEST_SIZE_MAX &&
                (text = static_cast<char*>(memmgr_try_alloc(static_cast<size_t>(size) + 1))) != nullptr &&
                storage_file_read(update_config->file, text, size) == size;
    // Must come before read_signature, which opens the signature file through this same handle.
    storage_file_close(update_config->file);
    UpdateConfigValidation result = UpdateConfigValidationOK;
    if(!read) {
        TAVO_LOG_E(TAG, "Failed to read manifest '%s'", manifest_path);
        result = UpdateConfigValidationManifestInvalid;
    } else {
        text[size] = '\0';
        char signature[UPDATE_SIGNATURE_HEX_SIZE + 2];
        uint8_t digest[UPDATE_STAGE_DIGEST_SIZE];
        // Digests the buffer that is parsed below, without the added terminator, so the bytes
        // verified and the bytes parsed are the same even if the file changes meanwhile.
        update_stage_digest(text, static_cast<size_t>(size), digest);
        if(!read_signature(update_config, manifest_path, signature) || !update_signature_valid(digest, signature)) {
            TAVO_LOG_E(TAG, "Manifest '%s' is not signed by the trusted key", manifest_path);
            result = UpdateConfigValidationManifestInvalid;
        } else if(!updater_manifest_init_from_memory(update_config->config, text, static_cast<size_t>(size))) {
            TAVO_LOG_E(TAG, "Failed to read manifest '%s'", manifest_path);
            result = UpdateConfigValidationManifestInvalid;
        }
    }
    free(text);
    return result;
}

UpdateConfigValidation check_manifest(UpdateConfig* update_config, const char* manifest_path) {
    UpdateConfigValidation result = read_signed_manifest(update_config, manifest_path);
    UpdateManifest* manifest = update_config->config;
    // Tested on the paths as the manifest wrote them, relative to its folder; once the prefix is
    // added below they are full paths.
    if(result == UpdateConfigValidationOK && !updater_manifest_paths_are_inside(manifest)) {
        TAVO_LOG_E(TAG, "Manifest '%s' names a path outside its folder", manifest_path);
        result = UpdateConfigValidationManifestInvalid;
    }
    if(result == UpdateConfigValidationOK) {
        TavoString* dirname = tavo_string_alloc();
        path_extract_dirname(manifest_path, dirname);
        // From here on the manifest's paths can be opened directly and compared with the full
        // paths that the folder walk builds.
        updater_manifest_prefix_paths(manifest, tavo_string_get_cstr(dirname));
        tavo_string_free(dirname);
        TAVO_LOG_I(TAG, "Updater stage from manifest: %s", tavo_string_get_cstr(manifest->updater_stage));
    }
    return result;
}

// What the bundle's folder may hold: the manifest, its signature, the files it names and the
// folders on their way.
struct FolderWalk {
    UpdateConfig* update_config;
    const char* manifest_path;
    // Shared by all levels of the recursion, which is why the walk is passed by reference.
    size_t entries;
};

bool is_path_or_parent(const char* path, const char* candidate) {
    // For path "/ext/u/a/b.bin", the candidate "/ext/u/a" matches because a slash follows it, but
    // "/ext/u/a/b" does not. Equal first len characters mean path is at least that long, so
    // reading path[len] is in range.
    const size_t len = strlen(candidate);
    return strncmp(path, candidate, len) == 0 && (path[len] == '\0' || path[len] == '/');
}

bool entry_is_named(const FolderWalk& walk, const char* entry, bool is_dir) {
    TavoString* signature = tavo_string_alloc_printf("%s%s", walk.manifest_path, UPDATE_SIGNATURE_SUFFIX);
    bool named = !is_dir && (strcmp(entry, walk.manifest_path) == 0 || tavo_string_cmp_str(signature, entry) == 0);
    tavo_string_free(signature);
    // Starts at the stage, unlike check_named_files, since the stage also lies in the folder and
    // must be accepted.
    for(int member = UpdateManifestPathStage; !named && member <= UpdateManifestPathDfu; member++) {
        const TavoString* path = updater_manifest_get_path(walk.update_config->config, UpdateManifestPath(member));
        if(tavo_string_empty(path)) continue;
        // A folder counts only as a parent of a named file; a folder bearing the exact path of a
        // named file is refused.
        named = is_dir ? is_path_or_parent(tavo_string_get_cstr(path), entry) && tavo_string_cmp_str(path, entry) != 0
                       : tavo_string_cmp_str(path, entry) == 0;
    }
    return named;
}

bool folder_holds_only_named(FolderWalk& walk, const char* folder, unsigned depth) {
    // Returns before anything is allocated, which also bounds the recursion, as each level keeps a
    // directory handle and a name buffer until it ends.
    if(depth > kFolderDepthMax) return false;
    File* dir = storage_file_alloc(walk.update_config->storage);
    auto* name = static_cast<char*>(memmgr_try_alloc(kEntryNameSize));
    TavoString* entry = tavo_string_alloc();
    // A failed allocation or a folder that cannot be opened counts as a failure, not as an empty
    // folder.
    bool only_named = name != nullptr && storage_dir_open(dir, folder);
    FileInfo info;
    while(only_named && storage_dir_read(dir, &info, name, kEntryNameSize)) {
        path_concat(folder, name, entry);
        const bool is_dir = file_info_is_dir(&info);
        only_named = ++walk.entries <= kFolderEntriesMax && entry_is_named(walk, tavo_string_get_cstr(entry), is_dir);
        if(!only_named) {
            TAVO_LOG_E(TAG, "Bundle holds %s, which its manifest does not name", tavo_string_get_cstr(entry));
        } else if(is_dir) {
            // A failure below ends the loop here as well, so the whole walk stops at the first
            // unnamed entry.
            only_named = folder_holds_only_named(walk, tavo_string_get_cstr(entry), depth + 1);
        }
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    tavo_string_free(entry);
    free(name);
    return only_named;
}

// Runs after check_manifest, whose prefix came from the same dirname; otherwise no entry would
// match a named path.
UpdateConfigValidation check_folder(UpdateConfig* update_config, const char* manifest_path) {
    TavoString* dirname = tavo_string_alloc();
    path_extract_dirname(manifest_path, dirname);
    FolderWalk walk{update_config, manifest_path, 0};
    const bool only_named = folder_holds_only_named(walk, tavo_string_get_cstr(dirname), 0);
    tavo_string_free(dirname);
    return only_named ? UpdateConfigValidationOK : UpdateConfigValidationManifestInvalid;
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
    // Closed after the file handle is freed, because that handle was allocated from this storage.
    tavo_record_close(RECORD_STORAGE);
    free(update_config);
}

// For an app with id "foo", "/data/m.txt" becomes "/ext/apps_data/foo/m.txt". The id is that of
// the calling thread, so a "/data" path must be resolved on the app's own thread. The length limit
// applies to the resolved path, the one written to the pointer file. resolved is overwritten even
// when the result is false.
bool update_config_resolve_manifest_path(const char* manifest_path, TavoString* resolved) {
    const std::string_view path(manifest_path);
    if(has_volume_prefix(path, "/data")) {
        tavo_string_printf(resolved, "/ext/apps_data/%s%s", tavo_thread_get_appid(tavo_thread_get_current_id()),
            manifest_path + strlen("/data"));
    } else {
        tavo_string_set_str(resolved, manifest_path);
    }
    const std::string_view out(tavo_string_get_cstr(resolved));
    // "/ext/" and "/bkp/" are both 5 characters, so this asks for at least one character after the
    // volume.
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
    // Each check runs only if the ones before it passed, so the first failure is the code
    // returned. Version and target come before the file checks, as they need no reading of large
    // files.
    if(result == UpdateConfigValidationOK) result = check_identity(update_config->config);
    if(result == UpdateConfigValidationOK) result = check_stage(update_config);
    if(result == UpdateConfigValidationOK) result = check_named_files(update_config);
    if(result == UpdateConfigValidationOK) result = check_folder(update_config, tavo_string_get_cstr(resolved));
    tavo_string_free(resolved);
    return result;
}

const char* update_config_validation_get_error_str(UpdateConfigValidation code) {
    // A negative code turns into a very large index, so one bound covers both ends.
    const auto index = static_cast<size_t>(code);
    return index < sizeof(kValidationMessages) / sizeof(kValidationMessages[0]) ? kValidationMessages[index]
                                                                                : "Unknown error code";
}

// Checks only that the path resolves and the manifest exists, so update_config_load must be called
// separately to validate the bundle. The path goes to the side file in full before the pointer
// file is touched.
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
        // Length without the terminator: the file holds the bare path, with no newline or zero
        // byte.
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
        // Closed before the replace, so the side file is no longer open when it takes the
        // pointer's place.
        storage_file_close(file);
        storage_file_free(file);
        FS_Error error = FSE_OK;
        if(written && (error = storage_common_replace(storage, kPointerSide, UPDATE_POINTER_FILE_PATH)) != FSE_OK) {
            TAVO_LOG_E(TAG, "Failed to replace pointer file %s: %s", UPDATE_POINTER_FILE_PATH,
                storage_error_get_desc(error));
            written = false;
        }
        // Reached after a failed open, write or replace, so a partial side file is not left
        // behind.
        if(!written) storage_simply_remove(storage, kPointerSide);
    }
    tavo_string_free(resolved);
    return written;
}

// The file stays empty, as its presence alone is the signal. Creating it again over an existing
// mark also succeeds.
bool update_config_mark_pending(Storage* storage) {
    File* file = storage_file_alloc(storage);
    const bool created = storage_file_open(file, UPDATE_PENDING_FILE_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    // Closed outside the return expression so that it runs even when the open failed; both results
    // count towards success.
    const bool closed = storage_file_close(file);
    storage_file_free(file);
    if(!created || !closed) TAVO_LOG_E(TAG, "Failed to create %s", UPDATE_PENDING_FILE_PATH);
    return created && closed;
}

// The mark is removed before the caller gets true, so it is gone by the time the update is applied
// and does not ask for it again at a later boot.
bool update_config_take_pending(Storage* storage) {
    if(!storage_file_exists(storage, UPDATE_PENDING_FILE_PATH)) return false;
    storage_simply_remove(storage, UPDATE_PENDING_FILE_PATH);
    return true;
}

}  // extern "C"
