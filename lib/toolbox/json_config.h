#pragma once

#include <stdint.h>

#include <tavo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A small settings file holding one flat JSON object, read and written through the storage
 * record ("/data" paths are the calling application's folder). The file is open only inside
 * open and free; free writes it back when anything changed. */
typedef struct JsonConfig JsonConfig;

typedef enum {
    JsonConfigStatusOk = 0,
    /* the file or member was absent or unusable; a default or an empty object took its place */
    JsonConfigStatusMissing = 1,
    /* the file could not be opened, read or written */
    JsonConfigStatusError = 2,
} JsonConfigStatus;

/* Puts cJSON's allocations on the runtime heap. cJSON's hooks are global to the process: the
 * firmware calls this once at start, before any JSON is parsed or built. */
void json_config_install_heap_hooks(void);

JsonConfig* json_config_alloc(void);
/* A second open of one handle is fatal. A file whose text or tree does not fit the heap is
 * Error, never taken for a broken file. */
JsonConfigStatus json_config_open(JsonConfig* config, const char* file_path);

/* Member names ignore letter case. A missing member or one of another kind is replaced by the
 * default when one is given (Missing); without one the result is untouched (Missing). */
JsonConfigStatus json_config_read_int(JsonConfig* config, const char* key, int32_t* val, const int32_t* val_default);
JsonConfigStatus json_config_read_number(JsonConfig* config, const char* key, float* val, const float* val_default);
JsonConfigStatus json_config_read_str(JsonConfig* config, const char* key, TavoString* val, const char* val_default);

/* Replace every member of that name, in any letter case; Ok, or Error (the tree unchanged)
 * when the heap has no room for the new member. */
JsonConfigStatus json_config_write_int(JsonConfig* config, const char* key, int32_t val);
JsonConfigStatus json_config_write_number(JsonConfig* config, const char* key, float val);
JsonConfigStatus json_config_write_str(JsonConfig* config, const char* key, const char* val);

/* Writes back when needed, through a file beside the original that then takes its place, so a
 * failed write leaves the original as it was; frees the handle. */
JsonConfigStatus json_config_free(JsonConfig* config);

JsonConfigStatus json_config_read_single_int(const char* file_path, const char* key, int32_t* val,
    const int32_t* val_default);
JsonConfigStatus json_config_read_single_number(const char* file_path, const char* key, float* val,
    const float* val_default);
JsonConfigStatus json_config_write_single_int(const char* file_path, const char* key, int32_t val);
JsonConfigStatus json_config_write_single_number(const char* file_path, const char* key, float val);
JsonConfigStatus json_config_write_single_str(const char* file_path, const char* key, const char* val);

#ifdef __cplusplus
}
#endif
