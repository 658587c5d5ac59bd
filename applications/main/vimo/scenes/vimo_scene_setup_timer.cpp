/*
 * Lets the user edit a VimoTimerConfig through two matching item lists, one on each window.
 * Entering copies the config from the app's settings into the scene, brings it into range and
 * fills both lists from it. Only the front list carries change callbacks: each writes one field of
 * the scene's copy, and a mode change also shows or hides rows in both lists. Leaving frees the
 * lists, then hands the copy to the timer engine and saves it with the settings.
 */
#include "tavo_crash.h"
#include "var_item_list.h"
#include "vimo_scene.h"

namespace {

// The values index both VarItemListContainer::items and the columns of is_shown_table, so a new
// row needs an enumerator, a table column and a slot set in fill.
typedef enum : uint32_t {
    VimoSceneSetupTimerItemTime = 0,
    VimoSceneSetupTimerItemWork = 1,
    VimoSceneSetupTimerItemRest = 2,
    VimoSceneSetupTimerItemCycles = 3,
    VimoSceneSetupTimerItemAutostart = 4,
    VimoSceneSetupTimerItemCount = 5,
} VimoSceneSetupTimerItem;

typedef enum : uint32_t {
    VimoSceneSetupTimerContainerFront = 0,
    VimoSceneSetupTimerContainerBack = 1,
    VimoSceneSetupTimerContainerCount = 2,
} VimoSceneSetupTimerContainer;

// Keeps only the rows that apply_visibility may hide. Mode and Demo mode are in the list too but
// have no slot here, so they stay visible in every mode.
struct VarItemListContainer {
    VarItemList* list;
    VarItem* items[VimoSceneSetupTimerItemCount];
};

struct VimoSceneSetupTimer {
    VarItemListContainer containers[VimoSceneSetupTimerContainerCount];
    VimoTimerConfig timer_config;
};

// Rows: Time, Work, Rest, Cycles, Autostart.
constexpr bool is_shown_table[VimoTimerModeMax][VimoSceneSetupTimerItemCount] = {
    {false, false, false, false, false}, // Infinite
    {true, false, false, false, false},  // Simple
    {false, true, true, true, true},     // Interval
};

VimoSceneSetupTimer* scene_data(VimoApp* app) {
    return static_cast<VimoSceneSetupTimer*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// Picks the table row by mode and applies it to both lists, so they keep showing the same rows.
// With Interval, for example, Time gets the hidden flag while Work, Rest, Cycles and Autostart
// lose it. The caller holds the gui lock.
void apply_visibility(VimoSceneSetupTimer* scene) {
    // The mode is used as a table index right after this, so a value past the last row must not
    // get through.
    tavo_check(scene->timer_config.mode < VimoTimerModeMax);
    const bool* shown = is_shown_table[scene->timer_config.mode];
    for(VarItemListContainer& container : scene->containers) {
        for(uint32_t i = 0; i < VimoSceneSetupTimerItemCount; i++) {
            // The cast holds only as long as a VarItem pointer is also the address of the row's
            // LVGL object.
            lv_obj_t* row = reinterpret_cast<lv_obj_t*>(container.items[i]);
            if(shown[i])
                lv_obj_remove_flag(row, LV_OBJ_FLAG_HIDDEN);
            else
                lv_obj_add_flag(row, LV_OBJ_FLAG_HIDDEN);
        }
    }
}

// The change callbacks run on the gui thread under the gui lock, from the front list's feed; the
// application reads what they wrote under the same lock.
VimoSceneSetupTimer* changed_scene(void* context) {
    // The context is the scene pointer that fill passed on, not the application as in the scene's
    // handlers.
    return static_cast<VimoSceneSetupTimer*>(context);
}

void mode_changed(VarItem* item, void* context) {
    VimoSceneSetupTimer* scene = changed_scene(context);
    scene->timer_config.mode = VimoTimerMode(var_item_get_value(item));
    apply_visibility(scene);
}

void time_changed(VarItem* item, void* context) {
    changed_scene(context)->timer_config.time_mn = uint32_t(var_item_get_value(item));
}

void work_changed(VarItem* item, void* context) {
    changed_scene(context)->timer_config.work_time_mn = uint32_t(var_item_get_value(item));
}

void rest_changed(VarItem* item, void* context) {
    changed_scene(context)->timer_config.rest_time_mn = uint32_t(var_item_get_value(item));
}

void cycles_changed(VarItem* item, void* context) {
    changed_scene(context)->timer_config.cycle_count = uint32_t(var_item_get_value(item));
}

void autostart_changed(VarItem* item, void* context) {
    changed_scene(context)->timer_config.enable_autostart = var_item_get_value(item) != 0;
}

void demo_mode_changed(VarItem* item, void* context) {
    changed_scene(context)->timer_config.enable_demo_mode = var_item_get_value(item) != 0;
}

// Sets the starting value and hands the item back, so that fill can store it in a slot or ignore
// it within one expression.
VarItem* added(VarItem* item, int32_t value) {
    var_item_set_value(item, value);
    return item;
}

// Adds the rows in the order they are listed. Both lists get the same rows and values, but without
// callbacks the list's items get nullptr and never write to the scene's config.
void fill(VarItemListContainer* container, const VimoTimerConfig& config, VimoSceneSetupTimer* scene,
          bool with_callbacks) {
    auto cb = [with_callbacks](VarItemChangeCallback callback) { return with_callbacks ? callback : nullptr; };
    VarItemList* list = container->list;
    added(var_item_list_add_selector(list, "Mode", nullptr, vimo_timer_get_mode_names(), VimoTimerModeMax,
                                     cb(mode_changed), scene),
          config.mode);
    container->items[VimoSceneSetupTimerItemTime] =
        added(var_item_list_add_timebox(list, "Time", VIMO_TIMER_TIME_MN_MIN, VIMO_TIMER_TIME_MN_MAX,
                                        VIMO_TIMER_MINUTES_STEP, cb(time_changed), scene),
              int32_t(config.time_mn));
    container->items[VimoSceneSetupTimerItemWork] =
        added(var_item_list_add_timebox(list, "Work", VIMO_TIMER_INTERVAL_MN_MIN, VIMO_TIMER_INTERVAL_MN_MAX,
                                        VIMO_TIMER_MINUTES_STEP, cb(work_changed), scene),
              int32_t(config.work_time_mn));
    container->items[VimoSceneSetupTimerItemRest] =
        added(var_item_list_add_timebox(list, "Rest", VIMO_TIMER_INTERVAL_MN_MIN, VIMO_TIMER_INTERVAL_MN_MAX,
                                        VIMO_TIMER_MINUTES_STEP, cb(rest_changed), scene),
              int32_t(config.rest_time_mn));
    container->items[VimoSceneSetupTimerItemCycles] =
        added(var_item_list_add_spinbox(list, "Cycles", nullptr, VIMO_TIMER_CYCLE_COUNT_MIN,
                                        VIMO_TIMER_CYCLE_COUNT_MAX, 1, cb(cycles_changed), scene),
              int32_t(config.cycle_count));
    container->items[VimoSceneSetupTimerItemAutostart] =
        added(var_item_list_add_switch(list, "Autostart", cb(autostart_changed), scene), config.enable_autostart);
    added(var_item_list_add_switch(list, "Demo mode", cb(demo_mode_changed), scene), config.enable_demo_mode);
}

} // namespace

void vimo_scene_setup_timer_on_enter(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneSetupTimer* scene = scene_data(app);
    // Edits go to this copy; the settings keep the old values until on_exit.
    scene->timer_config = app->settings.timer_config;
    // A hand-edited file may hold values no item can show; the items take only their grid.
    vimo_timer_config_clamp(&scene->timer_config);
    // Checked after the clamp because the mode indexes is_shown_table, where apply_visibility
    // would stop on a value out of range.
    if(scene->timer_config.mode >= VimoTimerModeMax) scene->timer_config.mode = vimo_timer_config_default.mode;

    gui_lock(app->gui);
    // The order must match VimoSceneSetupTimerContainer, since the same index picks the window and
    // the container.
    Widget* windows[VimoSceneSetupTimerContainerCount] = {app->front_window, app->back_window};
    for(uint32_t i = 0; i < VimoSceneSetupTimerContainerCount; i++) {
        scene->containers[i].list = var_item_list_alloc(windows[i]);
        fill(&scene->containers[i], scene->timer_config, scene, i == VimoSceneSetupTimerContainerFront);
    }
    // Runs only after both lists are filled, as it walks the item slots of both containers.
    apply_visibility(scene);
    gui_unlock(app->gui);
}

bool vimo_scene_setup_timer_on_event(const SceneManagerEvent* event, void* context) {
    if(event->type == SceneManagerEventTypeBack) vimo_pop_location(static_cast<VimoApp*>(context));
    return false;
}

// Every way out keeps what was set: there is no cancel.
void vimo_scene_setup_timer_on_exit(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneSetupTimer* scene = scene_data(app);
    gui_lock(app->gui);
    // Copied under the lock that the change callbacks write under, and before the scene's data is
    // wiped below.
    const VimoTimerConfig config = scene->timer_config;
    for(VarItemListContainer& container : scene->containers) var_item_list_free(container.list);
    *scene = {};
    gui_unlock(app->gui);
    // The engine request and the save come after the gui lock is released, so the gui thread is
    // not held up by either.
    vimo_timer_set_config(app->vimo_timer, &config);
    app->settings.timer_config = config;
    vimo_settings_save(&app->settings);
}

const Scene vimo_scene_setup_timer = {vimo_scene_setup_timer_on_enter, vimo_scene_setup_timer_on_exit,
                                      vimo_scene_setup_timer_on_event, sizeof(VimoSceneSetupTimer)};
