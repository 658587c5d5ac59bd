#include "settings_scene.h"

// Indexed by SettingsAppSceneId.
const Scene* const settings_scenes[SettingsAppSceneIdsCount] = {
    &settings_scene_start,
    &settings_scene_main,
    &settings_scene_sound,
    &settings_scene_brightness,
};
