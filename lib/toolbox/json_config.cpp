#include "json_config.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include <cjson/cJSON.h>

#include "json_parse.h"

#include <memmgr.h>
#include <storage.h>
#include <tavo_crash.h>
#include <tavo_log.h>
#include <tavo_record.h>

#define TAG "JsonConfig"

struct JsonConfig {
    char* file_path;
    cJSON* root;
    bool write_pending;
};

namespace {

// The storage record for the length of one call.
class StorageRecord {
public:
    StorageRecord()
        : storage(static_cast<Storage*>(tavo_record_open(RECORD_STORAGE))) {
    }
    ~StorageRecord() {
        tavo_record_close(RECORD_STORAGE);
    }
    StorageRecord(const StorageRecord&) = delete;
    StorageRecord& operator=(const StorageRecord&) = delete;
    Storage* const storage;
};

// cJSON gives NULL both for broken text and for a short heap; only the second must never
// count as a broken file, so the hook counts its failures.
std::atomic<uint32_t> json_config_alloc_failures;

void* json_config_try_alloc(size_t size) {
    void* block = memmgr_try_alloc(size);
    if(!block) json_config_alloc_failures++;
    return block;
}

TavoString* json_config_temp_path(const JsonConfig* config) {
    return tavo_string_alloc_printf("%s.tmp", config->file_path);
}

JsonConfigStatus json_config_set_empty(JsonConfig* config) {
    config->root = cJSON_CreateObject();
    if(!config->root) return JsonConfigStatusError;
    config->write_pending = true;
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_load(JsonConfig* config, Storage* storage, File* file) {
    // A power loss inside the write-back's replace leaves the complete new text beside a missing
    // original: it is taken before the open would create an empty file.
    TavoString* temp_path = json_config_temp_path(config);
    if(storage_common_resume_replace(storage, tavo_string_get_cstr(temp_path), config->file_path)) {
        TAVO_LOG_W(TAG, "%s: taken from its interrupted rewrite", config->file_path);
    }
    tavo_string_free(temp_path);
    if(!storage_file_open(file, config->file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) {
        return JsonConfigStatusError;
    }
    const uint64_t size = storage_file_size(file);
    if(size == 0) return json_config_set_empty(config);
    // The size comes from the card: a file too large for the heap cannot be read.
    char* text = size < UINT32_MAX ? static_cast<char*>(memmgr_try_alloc(size + 1)) : nullptr;
    if(!text) {
        TAVO_LOG_E(TAG, "%s: %llu bytes do not fit the heap", config->file_path, (unsigned long long)size);
        return JsonConfigStatusError;
    }
    const bool read = storage_file_read(file, text, size) == size;
    const uint32_t failures = json_config_alloc_failures;
    cJSON* root = read ? json_parse_bounded(text, size) : nullptr;
    free(text);
    if(!read) return JsonConfigStatusError;
    if(cJSON_IsObject(root)) {
        config->root = root;
        return JsonConfigStatusOk;
    }
    cJSON_Delete(root);
    if(json_config_alloc_failures != failures) {
        TAVO_LOG_E(TAG, "%s: out of memory while parsing", config->file_path);
        return JsonConfigStatusError;
    }
    // Not JSON, nested too deep, or a value that holds no members: replaced by an empty object.
    return json_config_set_empty(config);
}

// The new text goes to "<path>.tmp" first; the storage then moves it over the original in one
// request, so the original is never truncated before its replacement is complete. The card's
// file system cannot rename over a file: a cut inside that request leaves only the complete
// "<path>.tmp", which the next open takes.
JsonConfigStatus json_config_write_back(const JsonConfig* config) {
    char* text = cJSON_Print(config->root);
    if(!text) {
        TAVO_LOG_E(TAG, "%s: out of memory while printing", config->file_path);
        return JsonConfigStatusError;
    }
    StorageRecord record;
    const size_t length = strlen(text);
    TavoString* temp_path = json_config_temp_path(config);
    const char* temp = tavo_string_get_cstr(temp_path);

    File* file = storage_file_alloc(record.storage);
    const bool opened = storage_file_open(file, temp, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    bool written = opened && storage_file_write(file, text, length) == length;
    written = storage_file_close(file) && written;
    storage_file_free(file);
    cJSON_free(text);

    JsonConfigStatus status = JsonConfigStatusError;
    if(written && storage_common_replace(record.storage, temp, config->file_path) == FSE_OK) {
        status = JsonConfigStatusOk;
    } else if(opened && (!written || storage_file_exists(record.storage, config->file_path))) {
        // The original still stands: our partial or unused copy goes.
        storage_simply_remove(record.storage, temp);
    }
    tavo_string_free(temp_path);
    return status;
}

cJSON* json_config_member(JsonConfig* config, const char* key) {
    tavo_assert(config && config->root && key);
    return cJSON_GetObjectItem(config->root, key);
}

// The new member goes at the end, then every older member of that name (a file may hold it
// twice, in any case). Without memory for the new member the tree stays as it was.
JsonConfigStatus json_config_set_member(JsonConfig* config, const char* key, cJSON* item) {
    tavo_assert(config && config->root && key);
    if(!item || !cJSON_AddItemToObject(config->root, key, item)) {
        cJSON_Delete(item);
        return JsonConfigStatusError;
    }
    for(cJSON* child = config->root->child; child != item;) {
        cJSON* next = child->next;
        if(child->string && strcasecmp(child->string, key) == 0) {
            cJSON_Delete(cJSON_DetachItemViaPointer(config->root, child));
        }
        child = next;
    }
    config->write_pending = true;
    return JsonConfigStatusOk;
}

template <typename Read>
JsonConfigStatus json_config_read_single(const char* file_path, Read read) {
    JsonConfig* config = json_config_alloc();
    JsonConfigStatus status = json_config_open(config, file_path);
    status = read(config, status);
    json_config_free(config);
    return status;
}

template <typename Write>
JsonConfigStatus json_config_write_single(const char* file_path, Write write) {
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, file_path) == JsonConfigStatusError) {
        json_config_free(config);
        return JsonConfigStatusError;
    }
    const JsonConfigStatus written = write(config);
    const JsonConfigStatus status = json_config_free(config);
    return written == JsonConfigStatusOk ? status : written;
}

} // namespace

void json_config_install_heap_hooks(void) {
    cJSON_Hooks hooks = {json_config_try_alloc, free};
    cJSON_InitHooks(&hooks);
}

JsonConfig* json_config_alloc(void) {
    return static_cast<JsonConfig*>(calloc(1, sizeof(JsonConfig)));
}

JsonConfigStatus json_config_open(JsonConfig* config, const char* file_path) {
    tavo_assert(config && file_path && !config->file_path);
    config->file_path = strdup(file_path);
    StorageRecord record;
    File* file = storage_file_alloc(record.storage);
    const JsonConfigStatus status = json_config_load(config, record.storage, file);
    storage_file_free(file);
    return status;
}

JsonConfigStatus json_config_read_int(JsonConfig* config, const char* key, int32_t* val, const int32_t* val_default) {
    tavo_assert(val);
    const cJSON* item = json_config_member(config, key);
    if(cJSON_IsNumber(item)) {
        *val = item->valueint;
        return JsonConfigStatusOk;
    }
    if(val_default) {
        json_config_write_int(config, key, *val_default);
        *val = *val_default;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_number(JsonConfig* config, const char* key, float* val, const float* val_default) {
    tavo_assert(val);
    const cJSON* item = json_config_member(config, key);
    if(cJSON_IsNumber(item)) {
        *val = static_cast<float>(item->valuedouble);
        return JsonConfigStatusOk;
    }
    if(val_default) {
        json_config_write_number(config, key, *val_default);
        *val = *val_default;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_str(JsonConfig* config, const char* key, TavoString* val, const char* val_default) {
    tavo_assert(val);
    const cJSON* item = json_config_member(config, key);
    if(cJSON_IsString(item)) {
        tavo_string_set_str(val, item->valuestring);
        return JsonConfigStatusOk;
    }
    if(val_default) {
        json_config_write_str(config, key, val_default);
        tavo_string_set_str(val, val_default);
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_write_int(JsonConfig* config, const char* key, int32_t val) {
    return json_config_set_member(config, key, cJSON_CreateNumber(val));
}

JsonConfigStatus json_config_write_number(JsonConfig* config, const char* key, float val) {
    return json_config_set_member(config, key, cJSON_CreateNumber(val));
}

JsonConfigStatus json_config_write_str(JsonConfig* config, const char* key, const char* val) {
    tavo_assert(val);
    return json_config_set_member(config, key, cJSON_CreateString(val));
}

JsonConfigStatus json_config_free(JsonConfig* config) {
    tavo_assert(config);
    const JsonConfigStatus status =
        config->write_pending ? json_config_write_back(config) : JsonConfigStatusOk;
    free(config->file_path);
    cJSON_Delete(config->root);
    free(config);
    return status;
}

JsonConfigStatus json_config_read_single_int(const char* file_path, const char* key, int32_t* val,
    const int32_t* val_default) {
    return json_config_read_single(file_path, [&](JsonConfig* config, JsonConfigStatus status) {
        if(status != JsonConfigStatusError) return json_config_read_int(config, key, val, val_default);
        if(val_default) *val = *val_default;
        return status;
    });
}

JsonConfigStatus json_config_read_single_number(const char* file_path, const char* key, float* val,
    const float* val_default) {
    return json_config_read_single(file_path, [&](JsonConfig* config, JsonConfigStatus status) {
        if(status != JsonConfigStatusError) return json_config_read_number(config, key, val, val_default);
        if(val_default) *val = *val_default;
        return status;
    });
}

JsonConfigStatus json_config_write_single_int(const char* file_path, const char* key, int32_t val) {
    return json_config_write_single(file_path, [&](JsonConfig* config) { return json_config_write_int(config, key, val); });
}

JsonConfigStatus json_config_write_single_number(const char* file_path, const char* key, float val) {
    return json_config_write_single(
        file_path, [&](JsonConfig* config) { return json_config_write_number(config, key, val); });
}

JsonConfigStatus json_config_write_single_str(const char* file_path, const char* key, const char* val) {
    return json_config_write_single(file_path, [&](JsonConfig* config) { return json_config_write_str(config, key, val); });
}
