/*
 * Offers the two settings pages as a menu on the front window and mirrors it on the back window.
 * Choosing a front item sends its index as a custom event, and the event handler records the new
 * location and enters the matching scene. Back removes a location and lets the scene manager step
 * back.
 */
#include "tavo_crash.h"
#include "vimo_scene.h"

namespace {

// The values serve both as menu indexes and as custom event numbers, so the event handler can
// compare them directly.
typedef enum : uint32_t {
    VimoSceneSetupMenuIndexTimer = 0,
    VimoSceneSetupMenuIndexTheme = 1,
} VimoSceneSetupMenuIndex;

struct VimoSceneSetup {
    Menu* front_menu;
    Menu* back_menu;
};

VimoSceneSetup* scene_data(VimoApp* app) {
    return static_cast<VimoSceneSetup*>(scene_manager_get_current_scene_data(app->scene_manager));
}

void vimo_scene_setup_menu_callback(uint32_t index, void* context) {
    // Stops an index without a scene here, before it is sent as an event.
    tavo_check(index <= VimoSceneSetupMenuIndexTheme);
    vimo_send_custom_event(static_cast<VimoApp*>(context), index);
}

} // namespace

void vimo_scene_setup_on_enter(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneSetup* scene = scene_data(app);
    VimoTimerConfig config;
    vimo_timer_get_config(app->vimo_timer, &config);
    // The mode is used as an index into the name table. It is read at each entry, so a changed
    // mode shows when the menu is built again.
    const char* mode_name = vimo_timer_get_mode_names()[config.mode];

    gui_lock(app->gui);
    scene->front_menu = menu_alloc(app->front_window);
    menu_add_item(scene->front_menu, "Timer", mode_name, VIMO_IMAGES "timer_8x8.bin", VimoSceneSetupMenuIndexTimer,
                  vimo_scene_setup_menu_callback, app);
    menu_add_item(scene->front_menu, "Theme", "", VIMO_IMAGES "theme_8x8.bin", VimoSceneSetupMenuIndexTheme,
                  vimo_scene_setup_menu_callback, app);
    scene->back_menu = menu_alloc(app->back_window);
    // The back items have no callback: they only display, and their index 0 is never sent.
    menu_add_item(scene->back_menu, "TIMER", mode_name, VIMO_IMAGES "timer_12x12.bin", 0, nullptr, nullptr);
    menu_add_item(scene->back_menu, "THEME", "", VIMO_IMAGES "theme_12x12.bin", 0, nullptr, nullptr);
    gui_unlock(app->gui);
}

bool vimo_scene_setup_on_event(const SceneManagerEvent* event, void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    if(event->type == SceneManagerEventTypeBack) {
        // Balances the push made when a scene is entered from a menu, as below.
        vimo_pop_location(app);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == VimoSceneSetupMenuIndexTimer) {
        // Pushed before the switch, so the location is in place when the new scene's enter handler
        // runs.
        vimo_push_location(app, "TIMER");
        scene_manager_next_scene(app->scene_manager, VimoAppSceneIdSetupTimer);
    } else if(event->event == VimoSceneSetupMenuIndexTheme) {
        vimo_push_location(app, "THEME");
        scene_manager_next_scene(app->scene_manager, VimoAppSceneIdSetupTheme);
    }
    return true;
}

void vimo_scene_setup_on_exit(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneSetup* scene = scene_data(app);
    // Both menus belong to this scene and are freed under one lock, so the gui never sees just one
    // of them gone.
    gui_lock(app->gui);
    menu_free(scene->front_menu);
    menu_free(scene->back_menu);
    gui_unlock(app->gui);
    *scene = {};
}

const Scene vimo_scene_setup = {vimo_scene_setup_on_enter, vimo_scene_setup_on_exit, vimo_scene_setup_on_event,
                                sizeof(VimoSceneSetup)};
