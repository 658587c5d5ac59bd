// The application's thread runs the loop; the gui thread and the engine's thread only post to
// it, never waiting, because the application itself may be waiting for the gui lock or inside an
// engine request at that moment.
#include "vimo_app.h"

#include <cinttypes>
#include <cstdlib>

#include "scenes/vimo_scene.h"
#include "tavo_crash.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "vimo_app_i.h"

#define TAG "Vimo"

namespace {

// Length of both queues. Posting never waits, so a ninth entry arriving while eight are still
// queued is dropped with a warning.
constexpr uint32_t vimo_queue_length = 8;
constexpr int32_t vimo_nav_bar_height = 20;
constexpr int32_t vimo_back_spacing = 2;

// Indexed by VimoTransitionType, so the entries must keep that enum's order. The last member
// follows the first: a colour entry sets .color, a mask entry .file_path.
const TransitionOverlayPreset vimo_transitions[VimoTransitionTypeMax] = {
    {TransitionOverlayTypeColor, TransitionOverlayBlendModeNormal, {200, 200}, TransitionOverlayEffectNone,
     {.color = {.b = 0, .g = 0, .r = 0}}},
    {TransitionOverlayTypeMask, TransitionOverlayBlendModeMultiply, {340, 340}, TransitionOverlayEffectNone,
     {.file_path = VIMO_ANIMATIONS "transition_oval_72x16.anim"}},
    {TransitionOverlayTypeMask, TransitionOverlayBlendModeAdd, {250, 250}, TransitionOverlayEffectNone,
     {.file_path = VIMO_ANIMATIONS "transition_skip_72x16.anim"}},
    {TransitionOverlayTypeMask, TransitionOverlayBlendModeAdd, {100, 1000}, TransitionOverlayEffectPress,
     {.file_path = VIMO_ANIMATIONS "transition_select_72x16.anim"}},
    {TransitionOverlayTypeMask, TransitionOverlayBlendModeAdd, {100, 1000}, TransitionOverlayEffectPress,
     {.file_path = VIMO_ANIMATIONS "transition_select_red_72x16.anim"}},
    {TransitionOverlayTypeMask, TransitionOverlayBlendModeAdd, {100, 1000}, TransitionOverlayEffectPress,
     {.file_path = VIMO_ANIMATIONS "transition_select_green_72x16.anim"}},
    {TransitionOverlayTypeMask, TransitionOverlayBlendModeAdd, {134, 1000}, TransitionOverlayEffectNone,
     {.file_path = VIMO_ANIMATIONS "transition_done_red_72x16.anim"}},
    {TransitionOverlayTypeMask, TransitionOverlayBlendModeAdd, {134, 1000}, TransitionOverlayEffectNone,
     {.file_path = VIMO_ANIMATIONS "transition_done_green_72x16.anim"}},
};

// Gui thread, under the gui lock: only a short Back is the application's own.
bool vimo_gui_input_callback(const InputEvent* event, void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    // The timeout is 0 because the gui lock is held: the application may need that lock before it
    // can empty the queue, and waiting here would block both threads.
    if(tavo_message_queue_put(app->input_queue, event, 0) != TavoStatusOk) TAVO_LOG_W(TAG, "Back dropped");
    return true;
}

void vimo_input_queue_callback(void*, void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    InputEvent event;
    // Drains the queue, since several presses may be waiting behind one wake-up.
    while(tavo_message_queue_get(app->input_queue, &event, 0) == TavoStatusOk) {
        if(event.key != InputKeyBack || event.type != InputTypeShort) continue;
        // False means that nothing is left to go back to. Stopping the loop makes vimo_app carry
        // on to vimo_free, and presses still queued are ignored.
        if(!scene_manager_handle_back_event(app->scene_manager)) {
            tavo_event_loop_stop(app->event_loop);
            return;
        }
    }
}

void vimo_event_queue_callback(void*, void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    uint32_t event = 0;
    while(tavo_message_queue_get(app->event_queue, &event, 0) == TavoStatusOk) {
        scene_manager_handle_custom_event(app->scene_manager, event);
    }
}

void vimo_loop_custom_event_callback(uint32_t events, void* context) {
    // The events are bits that may arrive combined, so the timer's is tested by mask. One wake-up
    // can stand for several engine events, which is why the scene drains its own queue.
    if(events & VIMO_LOOP_EVENT_TIMER) vimo_scene_timer_deliver_engine_events(static_cast<VimoApp*>(context));
}

// Brings the settings and the engine into step. Loaded settings go to the engine; if loading
// fails, the engine's own config is copied into the settings and saved. The engine must therefore
// be allocated already.
void vimo_load_settings(VimoApp* app) {
    if(vimo_settings_load(&app->settings)) {
        vimo_timer_set_config(app->vimo_timer, &app->settings.timer_config);
        return;
    }
    TAVO_LOG_W(TAG, "Loading default settings");
    vimo_timer_get_config(app->vimo_timer, &app->settings.timer_config);
    vimo_settings_save(&app->settings);
}

// Builds the widgets that outlive the scenes; the scenes put their own into front_window and
// back_window. The caller holds the gui lock.
void vimo_build_windows(VimoApp* app) {
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    // From here on Back presses go into input_queue, so the queue has to exist already.
    gui_layer_add_input_callback(layer, vimo_gui_input_callback, app);
    Widget* front_root = gui_layer_get_root_widget(layer, GuiDisplayIdFront);
    Widget* back_root = gui_layer_get_root_widget(layer, GuiDisplayIdBack);

    app->front_window = widget_alloc(front_root);
    widget_set_width(app->front_window, LV_PCT(100));
    widget_set_height(app->front_window, LV_PCT(100));
    app->transition_overlay = transition_overlay_alloc(front_root);
    transition_overlay_set_pressed_widget(app->transition_overlay, app->front_window);

    app->back_container = flex_layout_alloc(back_root, FlexLayoutTypeColumn);
    flex_layout_set_spacing(app->back_container, vimo_back_spacing);
    Widget* container = flex_layout_get_base(app->back_container);
    app->nav_bar = nav_bar_alloc(container);
    Widget* bar = nav_bar_get_base(app->nav_bar);
    widget_set_height(bar, vimo_nav_bar_height);
    widget_set_padding(bar, 2, 2, 0, 0);
    // The bar does not grow and keeps its height of 20, while back_window below, with a grow of 1,
    // takes the rest of the column.
    flex_layout_set_child_widget_grow(app->back_container, bar, 0);
    nav_bar_set_header_image(app->nav_bar, VIMO_IMAGES "header_vimo_39x16.bin");
    app->back_window = widget_alloc(container);
    widget_set_width(app->back_window, LV_PCT(100));
    flex_layout_set_child_widget_grow(app->back_container, app->back_window, 1);

    // Sits on the back root rather than in the container, so it can be shown while the nav bar is
    // hidden, and needs its own free.
    app->timer_card = timer_card_alloc(back_root);
}

// The order matters: the queues come before the gui callback that fills them, the engine before
// the settings that configure it, and the gui record before the windows.
VimoApp* vimo_alloc() {
    VimoApp* app = static_cast<VimoApp*>(calloc(1, sizeof(VimoApp)));
    app->event_loop = tavo_event_loop_alloc();
    app->input_queue = tavo_message_queue_alloc(vimo_queue_length, sizeof(InputEvent));
    app->event_queue = tavo_message_queue_alloc(vimo_queue_length, sizeof(uint32_t));
    app->scene_manager = scene_manager_alloc(vimo_scenes, VimoAppSceneIdCount, app);
    app->vimo_timer = vimo_timer_alloc();
    app->status_lights = vimo_lights_open();
    app->audio = static_cast<Audio*>(tavo_record_open(RECORD_AUDIO));
    app->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));

    vimo_load_settings(app);

    gui_lock(app->gui);
    vimo_build_windows(app);
    gui_unlock(app->gui);

    tavo_event_loop_subscribe_message_queue(app->event_loop, app->input_queue, TavoEventLoopEventIn,
                                            vimo_input_queue_callback, app);
    tavo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, TavoEventLoopEventIn,
                                            vimo_event_queue_callback, app);
    tavo_event_loop_set_custom_event_callback(app->event_loop, vimo_loop_custom_event_callback, app);

    vimo_set_status_lights(app, VimoStatusLightsTypeOff);
    // Comes last because the start scene's on_enter already uses the windows, the nav bar, the
    // timer card and the overlay.
    scene_manager_next_scene(app->scene_manager, VimoAppSceneIdStart);
    return app;
}

// The scene manager goes first, so that an exit handler it may run still finds the engine, the
// windows and the audio. The engine follows, while the loop that its callback wakes still exists.
void vimo_free(VimoApp* app) {
    vimo_set_status_lights(app, VimoStatusLightsTypeOff);
    scene_manager_free(app->scene_manager);
    vimo_timer_free(app->vimo_timer);

    gui_lock(app->gui);
    // Removed before the queues are freed, as the callback puts into input_queue.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), vimo_gui_input_callback);
    // Freed before the front window, which it refers to as its pressed widget.
    transition_overlay_free(app->transition_overlay);
    widget_free(app->front_window);
    // The nav bar and back_window were allocated inside this container and are not freed one by
    // one.
    flex_layout_free(app->back_container);
    widget_free(timer_card_get_base(app->timer_card));
    gui_unlock(app->gui);

    vimo_lights_close();
    tavo_record_close(RECORD_AUDIO);
    tavo_record_close(RECORD_GUI);

    // The queues are taken off the loop before they are freed, and the loop itself goes last.
    tavo_event_loop_unsubscribe(app->event_loop, app->input_queue);
    tavo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    tavo_message_queue_free(app->input_queue);
    tavo_message_queue_free(app->event_queue);
    tavo_event_loop_free(app->event_loop);
    free(app);
}

void run_later_fire(void* context) {
    RunLater* later = static_cast<RunLater*>(context);
    // Nothing in later is used after this call, because the callback may lead to run_later_cancel,
    // which frees it.
    later->callback(later->callback_context);
}

} // namespace

// Indexed by VimoProgressBarType; the timer scene passes these on when work or rest begins.
const ProgressBarPreset vimo_progress_bar[VimoProgressBarTypeMax] = {
    {VIMO_ANIMATIONS "progress_bar_vimo_71x1.anim", {.b = 0, .g = 0, .r = 74}},
    {VIMO_ANIMATIONS "progress_bar_rest_71x1.anim", {.b = 40, .g = 59, .r = 0}},
};

const TimerIndicatorAnimSources vimo_indicator_anim_sources = {
    .states = {VIMO_ANIMATIONS "vimo_label_40x14.anim", VIMO_ANIMATIONS "rest_label_40x14.anim",
               VIMO_ANIMATIONS "vimo_label_70x14.anim", VIMO_ANIMATIONS "rest_label_70x14.anim"},
    .transitions = {VIMO_ANIMATIONS "vimo_label_transition_70x14.anim"},
};

// The number is copied into the queue, so a local variable will do, and the scenes get it later on
// the application's thread. It never waits, which lets the gui thread call it while holding the
// gui lock.
void vimo_send_custom_event(VimoApp* app, uint32_t event) {
    tavo_check(app);
    if(tavo_message_queue_put(app->event_queue, &event, 0) != TavoStatusOk) {
        TAVO_LOG_W(TAG, "Event %" PRIu32 " dropped", event);
    }
}

// Shows the overlay at rest; vimo_start_transition sets it moving. The two are separate so that
// scenes can be swapped in between. It takes the gui lock itself, and the type is checked because
// it indexes the preset table.
void vimo_prepare_transition(VimoApp* app, VimoTransitionType type) {
    tavo_check(app && type < VimoTransitionTypeMax);
    gui_lock(app->gui);
    transition_overlay_set_preset(app->transition_overlay, &vimo_transitions[type]);
    transition_overlay_show(app->transition_overlay);
    gui_unlock(app->gui);
}

void vimo_start_transition(VimoApp* app) {
    tavo_check(app);
    gui_lock(app->gui);
    transition_overlay_start(app->transition_overlay);
    gui_unlock(app->gui);
}

void vimo_set_status_lights(VimoApp* app, VimoStatusLightsType type) {
    tavo_check(app);
    vimo_lights_send(app->status_lights, type);
}

void vimo_push_location(VimoApp* app, const char* name) {
    tavo_check(app && name);
    gui_lock(app->gui);
    nav_bar_push_location(app->nav_bar, name);
    gui_unlock(app->gui);
}

void vimo_pop_location(VimoApp* app) {
    tavo_check(app);
    gui_lock(app->gui);
    nav_bar_pop_location(app->nav_bar);
    gui_unlock(app->gui);
}

void vimo_play_sound(VimoApp* app, const char* path) {
    tavo_check(app && path);
    audio_play_file(app->audio, path);
}

// The caller owns the result and must give it to run_later_cancel even after it has fired, as
// firing frees nothing. The callback runs once, from the given loop.
RunLater* run_later(TavoEventLoop* loop, RunLaterCallback callback, void* context, uint32_t delay_ms) {
    tavo_check(loop && callback);
    RunLater* later = static_cast<RunLater*>(calloc(1, sizeof(RunLater)));
    later->callback = callback;
    later->callback_context = context;
    later->timer = tavo_event_loop_timer_alloc(loop, run_later_fire, TavoEventLoopTimerTypeOnce, later);
    tavo_event_loop_timer_start(later->timer, delay_ms);
    return later;
}

void run_later_cancel(RunLater* later) {
    if(later == nullptr) return;
    // The timer goes first, because later is its context.
    tavo_event_loop_timer_free(later->timer);
    free(later);
}

// Entry point of the application. The run call returns only once the loop is stopped, as an
// unclaimed Back does, and then everything is taken down on this same thread.
int32_t vimo_app(void*) {
    VimoApp* app = vimo_alloc();
    tavo_event_loop_run(app->event_loop);
    vimo_free(app);
    return 0;
}
