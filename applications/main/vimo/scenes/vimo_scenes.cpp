#include "vimo_scene.h"

// Indexed by VimoAppSceneId.
const Scene* const vimo_scenes[VimoAppSceneIdCount] = {
    &vimo_scene_start,    &vimo_scene_overview, &vimo_scene_timer,       &vimo_scene_next,
    &vimo_scene_progress, &vimo_scene_setup,    &vimo_scene_setup_timer, &vimo_scene_setup_theme,
};
