/*
 * Shows the same centred placeholder text on the front and back windows while its scene is
 * current, and frees both labels when the scene is left.
 */
#include "label.h"
#include "vimo_scene.h"

namespace {

struct VimoSceneSetupTheme {
    Label* front_label;
    Label* back_label;
};

VimoSceneSetupTheme* scene_data(VimoApp* app) {
    return static_cast<VimoSceneSetupTheme*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// Returns the label to the caller, which has to free it: on_exit does so for both. The caller must
// already hold the gui lock.
Label* centred_label(Widget* parent) {
    Label* label = label_alloc(parent);
    label_set_text(label, "Not Implemented");
    widget_set_align(label_get_base(label), AlignCenter);
    return label;
}

} // namespace

void vimo_scene_setup_theme_on_enter(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneSetupTheme* scene = scene_data(app);
    gui_lock(app->gui);
    scene->front_label = centred_label(app->front_window);
    scene->back_label = centred_label(app->back_window);
    gui_unlock(app->gui);
}

bool vimo_scene_setup_theme_on_event(const SceneManagerEvent* event, void* context) {
    // Takes the last location off the nav bar. The false below leaves the going back itself to the
    // scene manager.
    if(event->type == SceneManagerEventTypeBack) vimo_pop_location(static_cast<VimoApp*>(context));
    return false;
}

void vimo_scene_setup_theme_on_exit(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneSetupTheme* scene = scene_data(app);
    gui_lock(app->gui);
    label_free(scene->front_label);
    label_free(scene->back_label);
    gui_unlock(app->gui);
    *scene = {};
}

const Scene vimo_scene_setup_theme = {vimo_scene_setup_theme_on_enter, vimo_scene_setup_theme_on_exit,
                                      vimo_scene_setup_theme_on_event, sizeof(VimoSceneSetupTheme)};
