/* The work/rest timer's settings file, "/data/settings.json" of the application "vimo": one
 * JSON object, "version" 0 and the "timer" configuration. */
#pragma once

#include <stdbool.h>

#include <cjson/cJSON.h>

#include "vimo_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A larger file is invalid and never read. */
#define VIMO_SETTINGS_FILE_SIZE_MAX 16384u

typedef struct {
    VimoTimerConfig timer_config;
} VimoSettings;

/* True when the file was read whole and is valid; its values are then in range (each one
 * brought into range is logged, the file stays as it is until the next save). */
bool vimo_settings_load(VimoSettings* settings);
/* True when the whole text was written; the file is replaced only then. */
bool vimo_settings_save(const VimoSettings* settings);

/* False on the first missing key, wrong type or unknown mode; fields parsed before a failure
 * keep their new values. Keys ignore letter case. */
bool vimo_settings_parse(const cJSON* json, VimoSettings* settings);
/* The document's "timer" object, brought into range; enable_intervals reads false. */
bool vimo_settings_parse_timer_config(const cJSON* json, VimoTimerConfig* config);
/* Adds the "timer" object to the document; false when the heap had no room. */
bool vimo_settings_serialize_timer_config(cJSON* json, const VimoTimerConfig* config);

#ifdef __cplusplus
}
#endif
