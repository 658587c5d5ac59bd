// libFuzzer target: a settings file as a hand edit or an upload could leave it, through the
// parser. An accepted file must give a configuration in range, and what it prints back must
// parse to the same configuration.
#include <cjson/cJSON.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tavo_crash.h"
#include "tavo_log.h"
#include "vimo_settings.h"

// The firmware's logging and crash routine, outside the firmware.
extern "C" void tavo_log_print_format(TavoLogLevel, const char*, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
}

extern "C" void __tavo_crash_implementation(uintptr_t) {
    abort();
}

namespace {

bool in_range(const VimoTimerConfig& c) {
    VimoTimerConfig clamped = c;
    return c.mode < VimoTimerModeMax && !c.enable_intervals && vimo_timer_config_clamp(&clamped) == 0;
}

bool same(const VimoTimerConfig& a, const VimoTimerConfig& b) {
    return a.mode == b.mode && a.time_mn == b.time_mn && a.work_time_mn == b.work_time_mn &&
           a.rest_time_mn == b.rest_time_mn && a.cycle_count == b.cycle_count &&
           a.enable_autostart == b.enable_autostart && a.enable_demo_mode == b.enable_demo_mode;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
    VimoSettings settings{};
    const bool parsed = vimo_settings_parse(root, &settings);
    cJSON_Delete(root);
    if(!parsed) return 0;
    if(!in_range(settings.timer_config)) abort();

    cJSON* printed = cJSON_CreateObject();
    cJSON_AddNumberToObject(printed, "version", 0);
    if(!vimo_settings_serialize_timer_config(printed, &settings.timer_config)) abort();
    char* text = cJSON_Print(printed);
    cJSON_Delete(printed);
    cJSON* again = cJSON_Parse(text);
    cJSON_free(text);
    VimoSettings back{};
    if(!vimo_settings_parse(again, &back) || !same(back.timer_config, settings.timer_config)) abort();
    cJSON_Delete(again);
    return 0;
}
