// The settings document's parser and printer: plain cJSON code, also built into its fuzz target.
#include "vimo_settings.h"

#include <strings.h>

#include <cinttypes>

#include "tavo_crash.h"
#include "tavo_log.h"

#define TAG "VimoSettings"

namespace {

// Indexed by VimoTimerMode, so the order must follow that enumeration. Reading and writing share
// these texts; changing one makes files saved with the old text fail to parse.
constexpr const char* vimo_settings_mode_texts[VimoTimerModeMax] = {"infinite", "simple", "interval"};

// Ties a JSON key to the member it fills and to the bit that reports this member as changed by the
// clamp. Parsing, the range warnings and printing all walk the same table, so a new number needs
// just one row.
struct VimoSettingsNumberKey {
    const char* key;
    uint32_t VimoTimerConfig::*field;
    VimoTimerConfigField bit;
};

constexpr VimoSettingsNumberKey vimo_settings_number_keys[] = {
    {"time", &VimoTimerConfig::time_mn, VimoTimerConfigFieldTime},
    {"work_time", &VimoTimerConfig::work_time_mn, VimoTimerConfigFieldWorkTime},
    {"rest_time", &VimoTimerConfig::rest_time_mn, VimoTimerConfigFieldRestTime},
    {"cycle_count", &VimoTimerConfig::cycle_count, VimoTimerConfigFieldCycleCount},
};

// Has no bit, unlike the number keys, because a bool has no range to be brought into.
struct VimoSettingsBoolKey {
    const char* key;
    bool VimoTimerConfig::*field;
};

constexpr VimoSettingsBoolKey vimo_settings_bool_keys[] = {
    {"enable_autostart", &VimoTimerConfig::enable_autostart},
    {"enable_demo_mode", &VimoTimerConfig::enable_demo_mode},
};

// Writes the mode only on a match: "Simple" equals the text at index 1 and gives VimoTimerMode(1),
// while an unknown text leaves the old mode in place.
bool vimo_settings_parse_mode(const cJSON* item, VimoTimerMode* mode) {
    if(!cJSON_IsString(item)) return false;
    for(uint8_t index = 0; index < VimoTimerModeMax; index++) {
        if(strcasecmp(item->valuestring, vimo_settings_mode_texts[index]) == 0) {
            *mode = VimoTimerMode(index);
            return true;
        }
    }
    return false;
}

// cJSON's integer value (truncated, saturated to 32 bits signed); a negative one counts as 0,
// which the range then raises to the minimum.
bool vimo_settings_parse_number(const cJSON* item, uint32_t* value) {
    // A missing key arrives as null, which cJSON reports as not a number, so it fails just like a
    // wrong type.
    if(!cJSON_IsNumber(item)) return false;
    *value = item->valueint < 0 ? 0 : uint32_t(item->valueint);
    return true;
}

void vimo_settings_clamp(VimoTimerConfig* config) {
    // Copied before the clamp overwrites it, so that the warning can show both the value from the
    // file and the one used instead.
    const VimoTimerConfig loaded = *config;
    const uint32_t changed = vimo_timer_config_clamp(config);
    for(const VimoSettingsNumberKey& number : vimo_settings_number_keys) {
        if(!(changed & number.bit)) continue;
        TAVO_LOG_W(TAG, "\"%s\" %" PRIu32 " out of range, %" PRIu32 " used", number.key, loaded.*number.field,
                   config->*number.field);
    }
}

} // namespace

bool vimo_settings_parse_timer_config(const cJSON* json, VimoTimerConfig* config) {
    tavo_check(config);
    const cJSON* timer = cJSON_GetObjectItem(json, "timer");
    if(!cJSON_IsObject(timer)) return false;
    if(!vimo_settings_parse_mode(cJSON_GetObjectItem(timer, "mode"), &config->mode)) return false;
    for(const VimoSettingsNumberKey& number : vimo_settings_number_keys) {
        if(!vimo_settings_parse_number(cJSON_GetObjectItem(timer, number.key), &(config->*number.field))) {
            return false;
        }
    }
    for(const VimoSettingsBoolKey& flag : vimo_settings_bool_keys) {
        const cJSON* item = cJSON_GetObjectItem(timer, flag.key);
        if(!cJSON_IsBool(item)) return false;
        config->*flag.field = cJSON_IsTrue(item);
    }
    // No key of the file fills this field; without the assignment the caller's earlier value would
    // survive the load.
    config->enable_intervals = false;
    // Reached only when all keys were valid. After a false return the numbers stored so far have
    // not been brought into range.
    vimo_settings_clamp(config);
    return true;
}

bool vimo_settings_parse(const cJSON* json, VimoSettings* settings) {
    tavo_check(settings);
    if(!cJSON_IsObject(json)) return false;
    const cJSON* version = cJSON_GetObjectItem(json, "version");
    // Checked before the timer object is looked at, so a document of another version leaves the
    // settings untouched.
    if(!cJSON_IsNumber(version) || version->valueint != 0) return false;
    return vimo_settings_parse_timer_config(json, &settings->timer_config);
}

bool vimo_settings_serialize_timer_config(cJSON* json, const VimoTimerConfig* config) {
    // The mode is checked because it indexes the text table below.
    tavo_check(json && config && config->mode < VimoTimerModeMax);
    // The new object already belongs to the document, so the early returns free nothing: deleting
    // the document also removes a half-filled "timer".
    cJSON* timer = cJSON_AddObjectToObject(json, "timer");
    if(!timer || !cJSON_AddStringToObject(timer, "mode", vimo_settings_mode_texts[config->mode])) return false;
    for(const VimoSettingsNumberKey& number : vimo_settings_number_keys) {
        if(!cJSON_AddNumberToObject(timer, number.key, config->*number.field)) return false;
    }
    for(const VimoSettingsBoolKey& flag : vimo_settings_bool_keys) {
        if(!cJSON_AddBoolToObject(timer, flag.key, config->*flag.field)) return false;
    }
    return true;
}
