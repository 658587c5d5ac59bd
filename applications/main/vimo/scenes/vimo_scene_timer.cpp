// The engine's callback runs on the engine's thread, often while this thread waits inside an
// engine request: it only queues the event and wakes the loop. The values reach the scene's data
// on this thread, one event at a time, in the engine's order.
#include "pause_overlay.h"
#include "tavo_crash.h"
#include "timer_label.h"
#include "vimo_scene.h"
#include "vimo_timer_events.h"

namespace {

constexpr int32_t timer_row_spacing = 2;
constexpr int32_t timer_bar_x = 1;
constexpr int32_t timer_bar_y = 15;
constexpr uint32_t timer_end_pause_ms = 1000;
constexpr int32_t timer_add_time_mn = 5;

// The data of one stay in the scene. It belongs to the application's thread, except that the
// engine's callback puts into engine_events and reads app.
struct VimoSceneTimer {
    FlexLayout* front_flex;
    TimerIndicator* timer_indicator;
    TimerLabel* timer_label;
    ProgressBar* progress_bar;
    PauseOverlay* pause_overlay;
    // Null until an interval ends by itself; from then on it holds the pending end pause, which
    // on_exit cancels.
    RunLater* run_later;
    VimoTimerMode timer_mode;
    VimoTimerTime timer_time;
    VimoTimerState timer_state;
    // The scene's own record of the pause. No engine event corrects it, so it must be flipped only
    // together with the engine, as on_toggle does.
    bool is_paused;
    bool is_force_ended;
    bool is_interval_ended; /* the keys do nothing until the scene is left */
    // The engine callback gets the scene as its context and finds the event loop through this, so
    // on_enter sets it before registering the callback.
    VimoApp* app;
    VimoTimerEvents engine_events;
};

VimoSceneTimer* scene_data(VimoApp* app) {
    return static_cast<VimoSceneTimer*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// Engine thread.
void vimo_scene_timer_event_callback(const VimoTimerEvent* event, void* context) {
    VimoSceneTimer* scene = static_cast<VimoSceneTimer*>(context);
    // The event goes in before the loop is woken, so that the loop finds it when it runs.
    vimo_timer_events_put(&scene->engine_events, event);
    tavo_event_loop_set_custom_event(scene->app->event_loop, VIMO_LOOP_EVENT_TIMER);
}

// Gui thread, under the gui lock.
bool vimo_scene_timer_input(const InputEvent* event, void* context) {
    // Key events that are not used here return false, Back among them, which
    // vimo_gui_input_callback handles.
    if(event->type != InputTypeShort) return false;
    uint32_t custom = 0;
    switch(event->key) {
    case InputKeyUp:
        custom = VimoCustomEventTimeIncrement;
        break;
    case InputKeyDown:
        custom = VimoCustomEventTimeDecrement;
        break;
    case InputKeyOk:
        custom = VimoCustomEventTimerSkip;
        break;
    case InputKeyStart:
        custom = VimoCustomEventTimerToggle;
        break;
    default:
        return false;
    }
    vimo_send_custom_event(static_cast<VimoApp*>(context), custom);
    return true;
}

// A pause wins over the state. When not paused, a state other than work or rest leaves the lights
// as they are.
void vimo_scene_timer_update_lights(VimoApp* app, VimoSceneTimer* scene) {
    if(scene->is_paused) {
        vimo_set_status_lights(app, VimoStatusLightsTypeOff);
    } else if(scene->timer_state == VimoTimerStateWork) {
        vimo_set_status_lights(app, VimoStatusLightsTypeWork);
    } else if(scene->timer_state == VimoTimerStateRest) {
        vimo_set_status_lights(app, VimoStatusLightsTypeRest);
    }
}

void on_tick(VimoApp* app, VimoSceneTimer* scene) {
    const uint32_t remain_s = scene->timer_time.remain_s;
    gui_lock(app->gui);
    // place_row hides the bar in Infinite mode, and then there is no fraction to work out.
    if(widget_is_visible(progress_bar_get_base(scene->progress_bar))) {
        progress_bar_set_value(scene->progress_bar, vimo_timer_time_fraction(&scene->timer_time));
    }
    timer_label_set_time(scene->timer_label, remain_s);
    timer_card_set_time(app->timer_card, remain_s);
    gui_unlock(app->gui);
    // With 3, 2 and 1 seconds left the tick sound plays, at 0 the finish sound, and above 3
    // nothing. The sounds are started after the gui lock is released.
    if(remain_s == 0) {
        vimo_play_sound(app, VIMO_SOUNDS "countdown_finish.snd");
    } else if(remain_s <= 3) {
        vimo_play_sound(app, VIMO_SOUNDS "countdown_tick.snd");
    }
}

// The caller holds the gui lock. With counted false, as in Infinite mode, the label, the bar and
// the card's time are all hidden and only the indicator is left in the row.
void place_row(VimoApp* app, VimoSceneTimer* scene, int32_t x, int32_t y, bool counted) {
    widget_set_pos(flex_layout_get_base(scene->front_flex), x, y);
    widget_set_visible(timer_label_get_base(scene->timer_label), counted);
    widget_set_visible(progress_bar_get_base(scene->progress_bar), counted);
    timer_card_show_time(app->timer_card, counted);
}

void on_mode_changed(VimoApp* app, VimoSceneTimer* scene) {
    gui_lock(app->gui);
    switch(scene->timer_mode) {
    case VimoTimerModeInfinite:
        place_row(app, scene, 1, 1, false);
        break;
    case VimoTimerModeSimple:
        place_row(app, scene, 0, 1, true);
        break;
    case VimoTimerModeInterval:
        place_row(app, scene, 0, 0, true);
        break;
    default:
        break;
    }
    gui_unlock(app->gui);
}

// Chooses the indicator and bar look from the state together with the stored mode, so the engine's
// mode event has to arrive before the state event that depends on it.
void on_state_changed(VimoApp* app, VimoSceneTimer* scene) {
    gui_lock(app->gui);
    if(scene->timer_state == VimoTimerStateWork) {
        if(scene->timer_mode == VimoTimerModeInfinite) {
            timer_indicator_set_state(scene->timer_indicator, TimerIndicatorStateWorkBig);
        } else {
            timer_indicator_set_state(scene->timer_indicator, TimerIndicatorStateWork);
            if(scene->timer_mode == VimoTimerModeInterval)
                progress_bar_set_preset(scene->progress_bar, &vimo_progress_bar[VimoProgressBarTypeWork]);
        }
    } else if(scene->timer_state == VimoTimerStateRest) {
        // Only Interval mode has rests, so a rest in another mode means that the stored mode and
        // state do not belong together.
        tavo_check(scene->timer_mode == VimoTimerModeInterval);
        timer_indicator_set_state(scene->timer_indicator, TimerIndicatorStateRest);
        progress_bar_set_preset(scene->progress_bar, &vimo_progress_bar[VimoProgressBarTypeRest]);
    }
    gui_unlock(app->gui);
    // Goes through the shared function so that a state arriving during a pause does not switch the
    // lights on.
    vimo_scene_timer_update_lights(app, scene);
}

// Reached from the Start key and from Back during a pause. The engine is told only to toggle, not
// which state to take, so each flip of is_paused here needs exactly one vimo_timer_toggle.
void on_toggle(VimoApp* app, VimoSceneTimer* scene) {
    scene->is_paused = !scene->is_paused;
    gui_lock(app->gui);
    pause_overlay_show(scene->pause_overlay, scene->is_paused);
    timer_card_show_header(app->timer_card, !scene->is_paused);
    AnimImage* indicator = timer_indicator_get_anim_image(scene->timer_indicator);
    if(scene->is_paused)
        anim_image_stop(indicator);
    else
        anim_image_start(indicator);
    gui_unlock(app->gui);
    // Off when pausing; when resuming, the colour of the stored state comes back.
    vimo_scene_timer_update_lights(app, scene);
    vimo_timer_toggle(app->vimo_timer);
}

// Acts only in a running Interval timer. It plays the overlay and asks the engine to skip, but
// changes no scene itself: that is left to on_interval_ended.
void on_skip(VimoApp* app, VimoSceneTimer* scene) {
    if(scene->timer_mode != VimoTimerModeInterval || scene->is_paused) return;
    vimo_prepare_transition(app, VimoTransitionTypeSkip);
    vimo_start_transition(app);
    vimo_timer_skip(app->vimo_timer);
}

// Leaves for the next scene with a transition that tells how the interval ended. A forced end wins
// over the state: a skipped rest gives Skip, a rest that ran out gives RestDone, and anything else
// WorkDone.
void go_on(VimoApp* app, VimoSceneTimer* scene) {
    VimoTransitionType transition = VimoTransitionTypeWorkDone;
    if(scene->is_force_ended) {
        transition = VimoTransitionTypeSkip;
    } else if(scene->timer_state == VimoTimerStateRest) {
        transition = VimoTransitionTypeRestDone;
    }
    vimo_prepare_transition(app, transition);
    scene_manager_next_scene(app->scene_manager,
                             scene->timer_mode == VimoTimerModeInterval ? VimoAppSceneIdProgress : VimoAppSceneIdNext);
}

void end_pause_elapsed(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    go_on(app, scene_data(app));
}

void on_interval_ended(VimoApp* app, VimoSceneTimer* scene) {
    // Set before the pause begins, so that on_custom_event drops keys pressed during it.
    scene->is_interval_ended = true;
    // A forced end moves on at once. Otherwise the finished display stays for timer_end_pause_ms,
    // 1000 ms, before go_on runs.
    if(scene->is_force_ended) {
        go_on(app, scene);
        return;
    }
    // A second pause would overwrite the pointer to the first, which could then no longer be
    // cancelled.
    tavo_check(scene->run_later == nullptr);
    scene->run_later = run_later(app->event_loop, end_pause_elapsed, app, timer_end_pause_ms);
}

// Keys after the interval's end would act on the interval that follows, which nobody sees yet.
bool is_key_event(uint32_t event) {
    return event == VimoCustomEventTimerToggle || event == VimoCustomEventTimerSkip ||
           event == VimoCustomEventTimeIncrement || event == VimoCustomEventTimeDecrement;
}

void on_custom_event(VimoApp* app, VimoSceneTimer* scene, uint32_t event) {
    // Engine events still pass after the end. Back does not come this way; on_event handles it
    // separately.
    if(scene->is_interval_ended && is_key_event(event)) return;
    switch(event) {
    case VimoCustomEventTimerTick:
        on_tick(app, scene);
        break;
    case VimoCustomEventTimerModeChanged:
        on_mode_changed(app, scene);
        break;
    case VimoCustomEventTimerStateChanged:
        on_state_changed(app, scene);
        break;
    case VimoCustomEventTimerIntervalEnded:
        on_interval_ended(app, scene);
        break;
    case VimoCustomEventTimerToggle:
        on_toggle(app, scene);
        break;
    case VimoCustomEventTimerSkip:
        on_skip(app, scene);
        break;
    case VimoCustomEventTimeIncrement:
        // Up passes 5 and Down -5. Nothing is drawn here: the label and the card change with the
        // next tick event.
        vimo_timer_add_time(app->vimo_timer, timer_add_time_mn);
        break;
    case VimoCustomEventTimeDecrement:
        vimo_timer_add_time(app->vimo_timer, -timer_add_time_mn);
        break;
    default:
        break;
    }
}

// Copies the one value that the event carries into the scene. It has to run before the matching
// custom event is handled, because the handlers read the scene and are not given the value.
void store(VimoSceneTimer* scene, const VimoTimerEvent& event) {
    switch(event.type) {
    case VimoTimerEventTypeTick:
        scene->timer_time = event.time;
        break;
    case VimoTimerEventTypeModeChanged:
        scene->timer_mode = event.mode;
        break;
    case VimoTimerEventTypeStateChanged:
        scene->timer_state = event.state;
        break;
    case VimoTimerEventTypeIntervalEnded:
        scene->is_force_ended = event.is_force_ended;
        break;
    }
}

// Maps by offset from the tick event, so the timer's custom events must stand in the same order
// and without gaps as the engine's event types.
constexpr uint32_t custom_event_of(VimoTimerEventType type) {
    return VimoCustomEventTimerTick + uint32_t(type);
}
// Catches a type added to only one of the two enums between the tick and the interval's end.
static_assert(custom_event_of(VimoTimerEventTypeIntervalEnded) == VimoCustomEventTimerIntervalEnded);

} // namespace

void vimo_scene_timer_deliver_engine_events(VimoApp* app) {
    VimoTimerEvent event;
    // The scene is looked up again for each event, because handling one can change it; the current
    // scene data would then be of another type.
    while(scene_manager_get_current_scene(app->scene_manager) == &vimo_scene_timer) {
        VimoSceneTimer* scene = scene_data(app);
        if(!vimo_timer_events_take(&scene->engine_events, &event)) return;
        store(scene, event);
        scene_manager_handle_custom_event(app->scene_manager, custom_event_of(event.type));
    }
}

void vimo_scene_timer_on_enter(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneTimer* scene = scene_data(app);
    scene->app = app;
    gui_lock(app->gui);
    scene->front_flex = flex_layout_alloc(app->front_window, FlexLayoutTypeRow);
    flex_layout_set_spacing(scene->front_flex, timer_row_spacing);
    Widget* row = flex_layout_get_base(scene->front_flex);
    scene->timer_indicator = timer_indicator_alloc(row);
    timer_indicator_set_anim_sources(scene->timer_indicator, &vimo_indicator_anim_sources);
    scene->timer_label = timer_label_alloc(row);
    scene->progress_bar = progress_bar_alloc(app->front_window);
    widget_set_pos(progress_bar_get_base(scene->progress_bar), timer_bar_x, timer_bar_y);
    scene->pause_overlay = pause_overlay_alloc(app->front_window);
    timer_card_show_header(app->timer_card, true);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), vimo_scene_timer_input, app);
    gui_unlock(app->gui);
    // The callback is set before the start, so that the first mode, state and tick events are not
    // missed. Both calls come after the gui lock is released, since an engine request may make
    // this thread wait.
    vimo_timer_set_callback(app->vimo_timer, vimo_scene_timer_event_callback, scene);
    vimo_timer_start(app->vimo_timer);
    // Set going last, once the scene's widgets are in place and the engine has been started.
    vimo_start_transition(app);
}

bool vimo_scene_timer_on_event(const SceneManagerEvent* event, void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneTimer* scene = scene_data(app);
    if(event->type == SceneManagerEventTypeCustom) {
        on_custom_event(app, scene, event->event);
        return true;
    }
    if(event->type != SceneManagerEventTypeBack) return false;
    // During a pause Back only resumes the timer; a second Back is needed to leave.
    if(scene->is_paused) {
        on_toggle(app, scene);
        return true;
    }
    vimo_timer_stop(app->vimo_timer);
    vimo_prepare_transition(app, VimoTransitionTypeDefault);
    // Goes back to the start scene directly, past any scenes in between such as the overview.
    scene_manager_search_and_switch_to_previous_scene(app->scene_manager, VimoAppSceneIdStart);
    return true;
}

void vimo_scene_timer_on_exit(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneTimer* scene = scene_data(app);
    vimo_set_status_lights(app, VimoStatusLightsTypeOff);
    // The callback is taken off before the queue is cleared, or the engine could put in another
    // event afterwards.
    vimo_timer_set_callback(app->vimo_timer, nullptr, nullptr);
    vimo_timer_events_clear(&scene->engine_events);
    // Null is accepted, as when no end pause was begun. A pause still pending must not fire later,
    // since its callback reads the current scene's data as this scene's.
    run_later_cancel(scene->run_later);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), vimo_scene_timer_input);
    timer_card_show_header(app->timer_card, false);
    timer_card_show_time(app->timer_card, false);
    // The indicator and the label live in this row and are not freed one by one; the bar and the
    // overlay hang on the front window and are.
    flex_layout_free(scene->front_flex);
    progress_bar_free(scene->progress_bar);
    pause_overlay_free(scene->pause_overlay);
    gui_unlock(app->gui);
    *scene = {};
}

const Scene vimo_scene_timer = {vimo_scene_timer_on_enter, vimo_scene_timer_on_exit, vimo_scene_timer_on_event,
                                sizeof(VimoSceneTimer)};
