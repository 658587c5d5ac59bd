/*
 * Shows the configured work and rest times for a moment before the Timer scene begins. A delayed
 * call and a short press of Start both end in the same step forward and differ only in the
 * transition they prepare. Whichever comes first, the exit handler cancels the delayed call and
 * frees the widgets. Back is left to the scene manager.
 */
#include "overview_label.h"
#include "vimo_scene.h"

namespace {

// 2.25 seconds, counted from the end of the widget setup.
constexpr uint32_t overview_duration_ms = 2250;

struct VimoSceneOverview {
    AnimImage* front_bg_anim;
    OverviewLabel* front_overview_label;
    // Pending from entry until it elapses or the exit handler cancels it.
    RunLater* run_later;
};

VimoSceneOverview* scene_data(VimoApp* app) {
    return static_cast<VimoSceneOverview*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// Gui thread, under the gui lock.
bool vimo_scene_overview_input(const InputEvent* event, void* context) {
    // Only the short press counts; the other event types of Start are passed on as unhandled.
    if(event->key != InputKeyStart || event->type != InputTypeShort) return false;
    vimo_send_custom_event(static_cast<VimoApp*>(context), VimoCustomEventStartShortPressed);
    return true;
}

// The transition must be set before the switch, since the next scene's enter handler runs within
// it.
void go_on(VimoApp* app, VimoTransitionType transition) {
    vimo_prepare_transition(app, transition);
    scene_manager_next_scene(app->scene_manager, VimoAppSceneIdTimer);
}

void overview_elapsed(void* context) {
    go_on(static_cast<VimoApp*>(context), VimoTransitionTypeAutomatic);
}

} // namespace

void vimo_scene_overview_on_enter(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneOverview* scene = scene_data(app);
    VimoTimerConfig config;
    // The settings are copied to a local before the gui lock is taken, so the lock covers widget
    // work only.
    vimo_timer_get_config(app->vimo_timer, &config);
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), vimo_scene_overview_input, app);
    scene->front_bg_anim = anim_image_alloc(app->front_window);
    anim_image_set_source(scene->front_bg_anim, VIMO_ANIMATIONS "overview_72x16.anim");
    anim_image_set_loop(scene->front_bg_anim, false);
    scene->front_overview_label = overview_label_alloc(app->front_window);
    overview_label_set_intervals(scene->front_overview_label, config.work_time_mn, config.rest_time_mn);
    gui_unlock(app->gui);
    scene->run_later = run_later(app->event_loop, overview_elapsed, app, overview_duration_ms);
    vimo_start_transition(app);
}

bool vimo_scene_overview_on_event(const SceneManagerEvent* event, void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    if(event->type == SceneManagerEventTypeBack) {
        vimo_prepare_transition(app, VimoTransitionTypeDefault);
        // Only the transition is prepared; returning false leaves the step back itself to the
        // scene manager.
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == VimoCustomEventStartShortPressed) go_on(app, VimoTransitionTypeSkip);
    return true;
}

void vimo_scene_overview_on_exit(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneOverview* scene = scene_data(app);
    // After a skip or Back the call may still be pending; left alone, it would later enter the
    // Timer scene from whatever scene is then current.
    run_later_cancel(scene->run_later);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), vimo_scene_overview_input);
    anim_image_free(scene->front_bg_anim);
    overview_label_free(scene->front_overview_label);
    gui_unlock(app->gui);
    *scene = {};
}

const Scene vimo_scene_overview = {vimo_scene_overview_on_enter, vimo_scene_overview_on_exit,
                                   vimo_scene_overview_on_event, sizeof(VimoSceneOverview)};
