/* A stack of scene ids for an application with several screens: entering a scene pushes it,
 * going back pops it, and custom or Back events go to the scene on top. Used on the
 * application's own thread only. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SceneManagerEventTypeCustom = 0,
    SceneManagerEventTypeBack = 1,
    SceneManagerEventTypeTick = 2,
} SceneManagerEventType;

typedef struct {
    SceneManagerEventType type;
    uint32_t event;
} SceneManagerEvent;

typedef void (*SceneEnterCallback)(void* context);
typedef void (*SceneExitCallback)(void* context);
typedef bool (*SceneEventCallback)(const SceneManagerEvent* event, void* context);

typedef struct {
    SceneEnterCallback enter_callback;
    SceneExitCallback exit_callback;
    SceneEventCallback event_callback;
    size_t data_size; /* zero-filled private data kept for the manager's lifetime; 0 for none */
} Scene;

/* Indexed by the application's scene ids. */
typedef const Scene* const* SceneArray;

typedef struct SceneManager SceneManager;

SceneManager* scene_manager_alloc(SceneArray scenes, uint32_t scene_count, void* context);
void scene_manager_free(SceneManager* manager);
void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id);
bool scene_manager_previous_scene(SceneManager* manager);
bool scene_manager_handle_back_event(SceneManager* manager);
bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t custom_event);
/* Leaves the current scene and returns to the topmost earlier visit of scene_id, dropping the
 * scenes above it without their exit handlers; scene_id must be on the stack below the top. */
bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id);
uint32_t scene_manager_get_current_scene_id(SceneManager* manager);
const Scene* scene_manager_get_current_scene(SceneManager* manager);
void* scene_manager_get_current_scene_data(SceneManager* manager);

#ifdef __cplusplus
}
#endif
