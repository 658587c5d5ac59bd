// The application's thread runs the loop, the scenes and every service call; the gui thread's
// callbacks only post to its queues, never waiting, because the application itself may be
// waiting for the gui lock at that moment.
#include "settings_app.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>

#include "settings_scene.h"
#include "tavo_crash.h"
#include "tavo_log.h"
#include "tavo_record.h"

// Sets up and tears down the settings application and moves work from the gui thread to the
// application's thread. One queue carries Back presses, the other 32-bit values posted by scene
// callbacks; draining them drives the scene manager, whose current scene reacts. The front window
// and the back column with its navigation bar are built once, and the scenes put their widgets in
// them and take them out again. The gui lock is taken around widget work and released before a
// scene is entered.
#define TAG "Settings"

namespace {

// Both queues hold this many entries. Posting uses a zero timeout, so with eight entries unread a
// ninth is dropped.
constexpr uint32_t settings_queue_length = 8;
constexpr int32_t settings_nav_bar_height = 20;
constexpr int32_t settings_nav_bar_padding = 6;
constexpr int32_t settings_back_spacing = 2;

// Gui thread, under the gui lock: only a short Back is the application's own.
bool settings_gui_input_callback(const InputEvent* event, void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    tavo_check(app && event);
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    // Back is reported as handled even when the queue was full and the press was lost.
    if(tavo_message_queue_put(app->input_queue, event, 0) != TavoStatusOk) TAVO_LOG_W(TAG, "Back dropped");
    return true;
}

// Back on the title cards does nothing: the application runs until the loader stops it.
void settings_input_queue_callback(void*, void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    InputEvent event;
    // Several presses may have piled up before the loop gets here, so the queue is drained. The
    // zero timeout ends the loop as soon as it is empty.
    while(tavo_message_queue_get(app->input_queue, &event, 0) == TavoStatusOk) {
        if(event.key != InputKeyBack || event.type != InputTypeShort) continue;
        if(scene_manager_get_current_scene_id(app->scene_manager) == SettingsAppSceneIdStart) continue;
        scene_manager_handle_back_event(app->scene_manager);
    }
}

void settings_event_queue_callback(void*, void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    uint32_t value = 0;
    // A value carries no scene tag: it is read by whichever scene is current at delivery. The
    // value 1 is the Brightness entry in the main menu but one percent in the sound scene.
    while(tavo_message_queue_get(app->event_queue, &value, 0) == TavoStatusOk) {
        scene_manager_handle_custom_event(app->scene_manager, value);
    }
}

Widget* full_size_window(Widget* parent) {
    Widget* window = widget_alloc(parent);
    widget_set_width(window, LV_PCT(100));
    widget_set_height(window, LV_PCT(100));
    return window;
}

// The caller holds the gui lock. The windows made here must exist before the first scene is
// entered, because scenes use them as parents.
void settings_build_windows(SettingsApp* app) {
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, settings_gui_input_callback, app);
    app->front_scene_window = full_size_window(gui_layer_get_root_widget(layer, GuiDisplayIdFront));

    app->back_container = flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
    flex_layout_set_spacing(app->back_container, settings_back_spacing);
    Widget* container = flex_layout_get_base(app->back_container);
    app->back_nav_bar = nav_bar_alloc(container);
    Widget* bar = nav_bar_get_base(app->back_nav_bar);
    widget_set_height(bar, settings_nav_bar_height);
    widget_set_padding(bar, settings_nav_bar_padding, settings_nav_bar_padding, 0, 0);
    // Grow 0 keeps the bar at its fixed height, while grow 1 on the scene window below gives it
    // the rest of the column.
    flex_layout_set_child_widget_grow(app->back_container, bar, 0);
    nav_bar_set_header_image(app->back_nav_bar, SETTINGS_IMAGES "settings_back_7x7.bin");
    nav_bar_set_header_text(app->back_nav_bar, "SETTINGS");
    app->back_scene_window = widget_alloc(container);
    widget_set_width(app->back_scene_window, LV_PCT(100));
    flex_layout_set_child_widget_grow(app->back_container, app->back_scene_window, 1);
}

// Built in dependency order: queues before the callbacks that post to them, windows before the
// scene that fills them.
SettingsApp* settings_alloc() {
    SettingsApp* app = static_cast<SettingsApp*>(calloc(1, sizeof(SettingsApp)));
    app->event_loop = tavo_event_loop_alloc();
    app->input_queue = tavo_message_queue_alloc(settings_queue_length, sizeof(InputEvent));
    app->event_queue = tavo_message_queue_alloc(settings_queue_length, sizeof(uint32_t));
    app->scene_manager = scene_manager_alloc(settings_scenes, SettingsAppSceneIdsCount, app);
    app->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    app->audio = static_cast<Audio*>(tavo_record_open(RECORD_AUDIO));
    app->front_display = static_cast<FrontDisplaySrv*>(tavo_record_open(RECORD_FRONT_DISPLAY));
    app->back_display = static_cast<BackDisplaySrv*>(tavo_record_open(RECORD_BACK_DISPLAY));

    gui_lock(app->gui);
    settings_build_windows(app);
    gui_unlock(app->gui);

    tavo_event_loop_subscribe_message_queue(app->event_loop, app->input_queue, TavoEventLoopEventIn,
                                            settings_input_queue_callback, app);
    tavo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, TavoEventLoopEventIn,
                                            settings_event_queue_callback, app);
    // Comes last and outside the gui lock: the start scene's on_enter takes that lock itself and
    // needs the windows, the navigation bar and the scene manager in place.
    scene_manager_next_scene(app->scene_manager, SettingsAppSceneIdStart);
    return app;
}

void settings_free(SettingsApp* app) {
    // Goes first, while the windows, the services and the queues that scene handlers use still
    // exist.
    scene_manager_free(app->scene_manager);

    gui_lock(app->gui);
    // Once this is removed under the lock, the gui thread can no longer post a Back to the input
    // queue, which is freed below.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), settings_gui_input_callback);
    widget_free(app->front_scene_window);
    // The navigation bar and the back scene window were created inside this container, so they
    // have no free call of their own.
    flex_layout_free(app->back_container);
    gui_unlock(app->gui);

    tavo_record_close(RECORD_GUI);
    tavo_record_close(RECORD_AUDIO);
    tavo_record_close(RECORD_FRONT_DISPLAY);
    tavo_record_close(RECORD_BACK_DISPLAY);

    // The loop still refers to both queues, so they are unsubscribed before they are freed, and
    // the loop is freed after them.
    tavo_event_loop_unsubscribe(app->event_loop, app->input_queue);
    tavo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    tavo_message_queue_free(app->input_queue);
    tavo_message_queue_free(app->event_queue);
    tavo_event_loop_free(app->event_loop);
    free(app);
}

} // namespace

void settings_send_custom_event(SettingsApp* app, uint32_t value) {
    tavo_check(app);
    if(tavo_message_queue_put(app->event_queue, &value, 0) != TavoStatusOk) {
        TAVO_LOG_W(TAG, "Event %" PRIu32 " dropped", value);
    }
}

// The main scene pushes a location just before it opens a sub-scene; that sub-scene pops it when
// it receives Back, which keeps the bar in step with the scene stack.
void settings_push_location(SettingsApp* app, const char* name) {
    tavo_check(app && name);
    gui_lock(app->gui);
    nav_bar_push_location(app->back_nav_bar, name);
    gui_unlock(app->gui);
}

void settings_pop_location(SettingsApp* app) {
    tavo_check(app);
    gui_lock(app->gui);
    nav_bar_pop_location(app->back_nav_bar);
    gui_unlock(app->gui);
}

uint32_t settings_volume_percent(SettingsApp* app) {
    tavo_check(app);
    // Rounds to the nearest percent: 0.354 gives 35 and 0.356 gives 36. NaN fails the comparison
    // below, so its negated form returns before the cast, which is undefined for NaN and for
    // values out of range.
    const float percent = std::round(audio_get_volume(app->audio) * 100.0F);
    // The service keeps 0..1; anything else (NaN included) is shown at the nearer end.
    if(!(percent >= 0.0F)) return 0;
    return percent > 100.0F ? 100U : static_cast<uint32_t>(percent);
}

int32_t settings_app(void*) {
    SettingsApp* app = settings_alloc();
    tavo_event_loop_run(app->event_loop);
    settings_free(app);
    return 0;
}
