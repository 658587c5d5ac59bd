/* The application's eight scenes; handlers take the VimoApp as context. */
#pragma once

#include "scene_manager.h"
#include "vimo_app_i.h"

typedef enum : uint32_t {
    VimoAppSceneIdStart = 0,
    VimoAppSceneIdOverview = 1,
    VimoAppSceneIdTimer = 2,
    VimoAppSceneIdNext = 3,
    VimoAppSceneIdProgress = 4,
    VimoAppSceneIdSetup = 5,
    VimoAppSceneIdSetupTimer = 6,
    VimoAppSceneIdSetupTheme = 7,
    VimoAppSceneIdCount = 8,
} VimoAppSceneId;

extern const Scene* const vimo_scenes[VimoAppSceneIdCount];

#define VIMO_SCENE_HANDLERS(name)                                                 \
    void vimo_scene_##name##_on_enter(void* context);                             \
    void vimo_scene_##name##_on_exit(void* context);                              \
    bool vimo_scene_##name##_on_event(const SceneManagerEvent* event, void* context); \
    extern const Scene vimo_scene_##name;

VIMO_SCENE_HANDLERS(start)
VIMO_SCENE_HANDLERS(overview)
VIMO_SCENE_HANDLERS(timer)
VIMO_SCENE_HANDLERS(next)
VIMO_SCENE_HANDLERS(progress)
VIMO_SCENE_HANDLERS(setup)
VIMO_SCENE_HANDLERS(setup_timer)
VIMO_SCENE_HANDLERS(setup_theme)

/* The engine's events the Timer scene's callback queued, handed to the current scene in order
 * while it is the Timer scene. */
void vimo_scene_timer_deliver_engine_events(VimoApp* app);
