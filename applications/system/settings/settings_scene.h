/* The application's four scenes; handlers take the SettingsApp as context. */
#pragma once

#include "scene_manager.h"
#include "settings_app_i.h"

/* Numbers the scenes and declares their handler tables. An id is the scene's index in
   settings_scenes, so the enum and that array must change together. */
typedef enum : uint32_t {
    SettingsAppSceneIdStart = 0,
    SettingsAppSceneIdMain = 1,
    SettingsAppSceneIdSound = 2,
    SettingsAppSceneIdBrightness = 3,
    SettingsAppSceneIdsCount = 4,
} SettingsAppSceneId;

extern const Scene* const settings_scenes[SettingsAppSceneIdsCount];

extern const Scene settings_scene_start;
extern const Scene settings_scene_main;
extern const Scene settings_scene_sound;
extern const Scene settings_scene_brightness;
