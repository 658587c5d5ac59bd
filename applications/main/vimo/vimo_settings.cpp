// The settings file on the card through the storage service. Its size comes from the card, so
// it is bounded before anything is allocated, and the buffer is only tried for; a new text
// goes to a file beside it first, so a failed save leaves the old file whole.
#include "vimo_settings.h"

#include <cstdlib>
#include <cstring>

#include "memmgr.h"
#include "storage.h"
#include "tavo_crash.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "toolbox/json_parse.h"

#define TAG "VimoSettings"

namespace {

constexpr const char* vimo_settings_path = "/data/settings.json";
constexpr const char* vimo_settings_temp_path = "/data/settings.json.tmp";
constexpr uint32_t vimo_settings_version = 0;

// The storage record for the length of one call.
class VimoSettingsStorage {
public:
    VimoSettingsStorage()
        : storage(static_cast<Storage*>(tavo_record_open(RECORD_STORAGE))) {
    }
    ~VimoSettingsStorage() {
        tavo_record_close(RECORD_STORAGE);
    }
    VimoSettingsStorage(const VimoSettingsStorage&) = delete;
    VimoSettingsStorage& operator=(const VimoSettingsStorage&) = delete;
    Storage* const storage;
};

bool vimo_settings_read(File* file, VimoSettings* settings) {
    const uint64_t size = storage_file_size(file);
    if(size == 0) return false;
    if(size > VIMO_SETTINGS_FILE_SIZE_MAX) {
        TAVO_LOG_W(TAG, "Settings file of %llu bytes, above %u", (unsigned long long)size, VIMO_SETTINGS_FILE_SIZE_MAX);
        return false;
    }
    char* text = static_cast<char*>(memmgr_try_alloc(size_t(size) + 1));
    if(!text) {
        TAVO_LOG_E(TAG, "No memory for the settings file");
        return false;
    }
    bool parsed = false;
    if(storage_file_read(file, text, size_t(size)) == size) {
        cJSON* root = json_parse_bounded(text, size_t(size));
        parsed = vimo_settings_parse(root, settings);
        cJSON_Delete(root);
    }
    free(text);
    return parsed;
}

bool vimo_settings_write(const char* text) {
    VimoSettingsStorage record;
    const size_t length = strlen(text);
    File* file = storage_file_alloc(record.storage);
    const bool opened = storage_file_open(file, vimo_settings_temp_path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    bool written = opened && storage_file_write(file, text, length) == length;
    written = storage_file_close(file) && written;
    storage_file_free(file);
    if(written && storage_common_replace(record.storage, vimo_settings_temp_path, vimo_settings_path) == FSE_OK) {
        return true;
    }
    // Only our own partial or unused copy goes.
    if(opened) storage_common_remove(record.storage, vimo_settings_temp_path);
    return false;
}

// cJSON's formatted text of the document, or null when the heap had no room.
char* vimo_settings_print(const VimoSettings* settings) {
    cJSON* root = cJSON_CreateObject();
    const bool built = root && cJSON_AddNumberToObject(root, "version", vimo_settings_version) &&
                       vimo_settings_serialize_timer_config(root, &settings->timer_config);
    char* text = built ? cJSON_Print(root) : nullptr;
    cJSON_Delete(root);
    return text;
}

} // namespace

bool vimo_settings_load(VimoSettings* settings) {
    tavo_check(settings);
    VimoSettingsStorage record;
    // A power loss inside the save's replace leaves the complete new text beside a missing file.
    if(storage_common_resume_replace(record.storage, vimo_settings_temp_path, vimo_settings_path)) {
        TAVO_LOG_W(TAG, "%s: taken from its interrupted rewrite", vimo_settings_path);
    }
    File* file = storage_file_alloc(record.storage);
    const bool loaded = storage_file_open(file, vimo_settings_path, FSAM_READ, FSOM_OPEN_EXISTING) &&
                        vimo_settings_read(file, settings);
    storage_file_close(file);
    storage_file_free(file);
    return loaded;
}

bool vimo_settings_save(const VimoSettings* settings) {
    tavo_check(settings && settings->timer_config.mode < VimoTimerModeMax);
    char* text = vimo_settings_print(settings);
    if(!text) {
        TAVO_LOG_E(TAG, "No memory for the settings text");
        return false;
    }
    const bool written = vimo_settings_write(text);
    cJSON_free(text);
    return written;
}
