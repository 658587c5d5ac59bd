/*
 * Holds the session between two intervals until the user presses and releases Start. The timer
 * state read on entry picks the waiting animation and decides where Start leads: to the Start
 * scene when the timer is idle, otherwise back to the Timer scene. The input callback only turns
 * key events into custom events; the event handler changes the animation on the press and leaves
 * on the release. Back stops the timer and returns to the Start scene.
 */
#include "tavo_crash.h"
#include "vimo_scene.h"

namespace {

constexpr uint32_t next_waiting_last_frame = 179;
// The press frames follow the waiting frames 0 to 179 in the same file, so all three animations
// need frames up to 185.
constexpr uint32_t next_pressed_first_frame = 180;
constexpr uint32_t next_pressed_last_frame = 185;

struct VimoSceneNext {
    AnimImage* front_anim;
    // Kept from entry, so the animation, the sound and the way out agree for the whole visit.
    VimoTimerState timer_state;
};

// Looks up the current scene's data, so it may be called only while this scene is the current one.
VimoSceneNext* scene_data(VimoApp* app) {
    return static_cast<VimoSceneNext*>(scene_manager_get_current_scene_data(app->scene_manager));
}

const char* waiting_animation(VimoTimerState state) {
    switch(state) {
    case VimoTimerStateIdle:
        return VIMO_ANIMATIONS "finish_waiting_72x16.anim";
    case VimoTimerStateWork:
        return VIMO_ANIMATIONS "vimo_waiting_72x16.anim";
    case VimoTimerStateRest:
        return VIMO_ANIMATIONS "rest_waiting_72x16.anim";
    }
    // Reached only by a value outside the three states, for which there is no animation to return.
    tavo_crash("Unknown timer state");
}

// Gui thread, under the gui lock.
bool vimo_scene_next_input(const InputEvent* event, void* context) {
    if(event->key != InputKeyStart) return false;
    if(event->type == InputTypePress) {
        vimo_send_custom_event(static_cast<VimoApp*>(context), VimoCustomEventStartPressed);
    } else if(event->type == InputTypeRelease) {
        vimo_send_custom_event(static_cast<VimoApp*>(context), VimoCustomEventStartReleased);
    } else {
        return false;
    }
    return true;
}

void back_to_start(VimoApp* app) {
    // The transition is chosen before the switch because an entered scene starts it from its own
    // enter handler, as this one does.
    vimo_prepare_transition(app, VimoTransitionTypeDefault);
    scene_manager_search_and_switch_to_previous_scene(app->scene_manager, VimoAppSceneIdStart);
}

void on_start_released(VimoApp* app, VimoSceneNext* scene) {
    if(scene->timer_state == VimoTimerStateIdle) {
        back_to_start(app);
        return;
    }
    vimo_prepare_transition(app, scene->timer_state == VimoTimerStateWork ? VimoTransitionTypeWork
                                                                          : VimoTransitionTypeRest);
    // Going back to the Timer scene instead of entering it anew keeps the scene history from
    // growing with each interval.
    scene_manager_search_and_switch_to_previous_scene(app->scene_manager, VimoAppSceneIdTimer);
}

} // namespace

void vimo_scene_next_on_enter(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneNext* scene = scene_data(app);
    scene->timer_state = vimo_timer_get_state(app->vimo_timer);
    gui_lock(app->gui);
    scene->front_anim = anim_image_alloc(app->front_window);
    anim_image_set_source(scene->front_anim, waiting_animation(scene->timer_state));
    anim_image_set_range(scene->front_anim, 0, next_waiting_last_frame, true, false);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), vimo_scene_next_input, app);
    gui_unlock(app->gui);
    // Idle here means that no interval follows, so the session is complete.
    if(scene->timer_state == VimoTimerStateIdle) vimo_play_sound(app, VIMO_SOUNDS "session_completed.snd");
    vimo_start_transition(app);
}

bool vimo_scene_next_on_event(const SceneManagerEvent* event, void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneNext* scene = scene_data(app);
    if(event->type == SceneManagerEventTypeBack) {
        vimo_timer_stop(app->vimo_timer);
        back_to_start(app);
        // Handled here: the jump to the Start scene replaces the ordinary step back.
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == VimoCustomEventStartPressed) {
        gui_lock(app->gui);
        // Only the range changes; the source set on entry stays. The scene is left at the release,
        // not here.
        anim_image_set_range(scene->front_anim, next_pressed_first_frame, next_pressed_last_frame, false, false);
        gui_unlock(app->gui);
    } else if(event->event == VimoCustomEventStartReleased) {
        on_start_released(app, scene);
    }
    return true;
}

void vimo_scene_next_on_exit(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneNext* scene = scene_data(app);
    gui_lock(app->gui);
    // Removed under the same lock that covers freeing the image, so no key event arrives in
    // between.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), vimo_scene_next_input);
    anim_image_free(scene->front_anim);
    gui_unlock(app->gui);
    *scene = {};
}

const Scene vimo_scene_next = {vimo_scene_next_on_enter, vimo_scene_next_on_exit, vimo_scene_next_on_event,
                               sizeof(VimoSceneNext)};
