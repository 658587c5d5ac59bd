/*
 * Reports the interval that has just ended, then moves to the Next scene after a delay or on a
 * short press of Start. The timer has already advanced, so the ended interval is inferred from the
 * state it holds now. After work the scene shows the cycle progress, after rest a fixed image,
 * each with its own delay and status lights. Back stops the timer and returns to the Start scene.
 */
#include <algorithm>

#include "progress_view.h"
#include "tavo_crash.h"
#include "vimo_scene.h"

namespace {

constexpr uint32_t progress_work_done_ms = 4000;
constexpr uint32_t progress_rest_done_ms = 1500;

// Each visit creates just one of the two widgets and leaves the other pointer null, which tells
// the exit handler what to free.
struct VimoSceneProgress {
    ProgressView* front_progress_view;
    Image* front_rest_image;
    RunLater* run_later;
};

VimoSceneProgress* scene_data(VimoApp* app) {
    return static_cast<VimoSceneProgress*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// Gui thread, under the gui lock.
bool vimo_scene_progress_input(const InputEvent* event, void* context) {
    if(event->key != InputKeyStart || event->type != InputTypeShort) return false;
    vimo_send_custom_event(static_cast<VimoApp*>(context), VimoCustomEventStartShortPressed);
    return true;
}

// Shared by the delayed call and the Start key, which differ only in the transition type.
void go_on(VimoApp* app, VimoTransitionType transition) {
    vimo_prepare_transition(app, transition);
    scene_manager_next_scene(app->scene_manager, VimoAppSceneIdNext);
}

void progress_elapsed(void* context) {
    go_on(static_cast<VimoApp*>(context), VimoTransitionTypeAutomatic);
}

} // namespace

void vimo_scene_progress_on_enter(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneProgress* scene = scene_data(app);
    // The engine already holds the interval that follows the one that ended.
    const VimoTimerState state = vimo_timer_get_state(app->vimo_timer);
    // An unknown state would otherwise fall into the else branch below and be shown as finished
    // work.
    tavo_check(state <= VimoTimerStateRest);
    uint32_t delay_ms = progress_work_done_ms;
    VimoStatusLightsType lights = VimoStatusLightsTypeWork;
    // Work coming up means a rest has ended: image, 1500 ms, rest lights. Rest or Idle means work
    // has ended: progress, 4000 ms, work lights.
    if(state == VimoTimerStateWork) {
        delay_ms = progress_rest_done_ms;
        lights = VimoStatusLightsTypeRest;
        // Both branches take the lock themselves and leave it held for the input callback; the one
        // unlock after them serves both.
        gui_lock(app->gui);
        scene->front_rest_image = image_alloc(app->front_window);
        image_set_source(scene->front_rest_image, VIMO_IMAGES "rest_done_72x16.bin");
    } else {
        VimoTimerCycles cycles;
        vimo_timer_get_cycles(app->vimo_timer, &cycles);
        gui_lock(app->gui);
        scene->front_progress_view = progress_view_alloc(app->front_window);
        // The count is capped for display: 5 done of 4 is shown as 4 of 4.
        progress_view_set_progress(scene->front_progress_view, std::min(cycles.done_count, cycles.total_count),
                                   cycles.total_count);
    }
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), vimo_scene_progress_input, app);
    gui_unlock(app->gui);
    scene->run_later = run_later(app->event_loop, progress_elapsed, app, delay_ms);
    vimo_set_status_lights(app, lights);
    vimo_start_transition(app);
}

bool vimo_scene_progress_on_event(const SceneManagerEvent* event, void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    if(event->type == SceneManagerEventTypeBack) {
        vimo_timer_stop(app->vimo_timer);
        vimo_prepare_transition(app, VimoTransitionTypeDefault);
        // Searches back past the scenes in between, so Back ends the session instead of reopening
        // the running timer's scene.
        scene_manager_search_and_switch_to_previous_scene(app->scene_manager, VimoAppSceneIdStart);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == VimoCustomEventStartShortPressed) go_on(app, VimoTransitionTypeSkip);
    return true;
}

void vimo_scene_progress_on_exit(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneProgress* scene = scene_data(app);
    // Cancelled before anything else, so that after a skip or Back it cannot enter the Next scene
    // a second time.
    run_later_cancel(scene->run_later);
    vimo_set_status_lights(app, VimoStatusLightsTypeOff);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), vimo_scene_progress_input);
    // The null tests rely on the data being zeroed at the end of each exit; a pointer left from an
    // earlier visit would be freed twice.
    if(scene->front_progress_view) progress_view_free(scene->front_progress_view);
    if(scene->front_rest_image) image_free(scene->front_rest_image);
    gui_unlock(app->gui);
    *scene = {};
}

const Scene vimo_scene_progress = {vimo_scene_progress_on_enter, vimo_scene_progress_on_exit,
                                   vimo_scene_progress_on_event, sizeof(VimoSceneProgress)};
