/*
 * Edits the display brightness as a mode and a level, with the same two-row list on each display.
 * On entry the back display's setting is turned into the scene's mode and level, which fill both
 * lists. The front list's callbacks then change those fields on the gui thread and post one value
 * to the event queue. The event handler, on the application's thread, passes it to both display
 * services.
 */
#include <initializer_list>

#include "settings_scene.h"
#include "tavo_crash.h"
#include "var_item_list.h"

namespace {

typedef enum : uint8_t {
    BrightnessModeManual = 0,
    BrightnessModeAuto = 1,
    BrightnessModesCount = 2,
} BrightnessMode;

constexpr const char* brightness_mode_names[BrightnessModesCount] = {"Manual", "Auto"};
// Zero is outside the range, so the lowest level this scene can pick is 5 percent.
constexpr int32_t level_min = 5;
constexpr int32_t level_max = 100;
constexpr int32_t level_step = 5;
// The level offered when the scene is entered in Auto.
constexpr uint8_t level_from_auto = 50;

// The array keeps just the level row, the one that is hidden and shown again; the mode row is not
// needed after filling.
struct VarItemListContainer {
    VarItemList* list;
    VarItem* items[1];
};

// Lives in memory the scene manager holds for the scene. The application's thread fills it before
// the lists exist; after that the list callbacks write mode and brightness.
struct SettingsSceneBrightness {
    VarItemListContainer front_container;
    VarItemListContainer back_container;
    BrightnessMode mode;
    uint8_t brightness;
    // The list callbacks run on the gui thread, where the scene manager is not to be asked.
    SettingsApp* app;
};

// The cast holds only while this scene is the current one.
SettingsSceneBrightness* scene_data(SettingsApp* app) {
    return static_cast<SettingsSceneBrightness*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// The shell and the API may set any level 0..100: the item shows the nearest one it holds.
uint8_t level_on_grid(uint8_t level) {
    if(level <= level_min) return level_min;
    if(level >= level_max) return level_max;
    // Adding half a step (2 in whole numbers) before the division rounds to the nearest multiple
    // of 5: 12 becomes 14 / 5 * 5 = 10, and 13 becomes 15 / 5 * 5 = 15.
    return static_cast<uint8_t>((level + level_step / 2) / level_step * level_step);
}

// Needs the gui lock, and needs both lists already filled, since it reads the level row of each.
void show_level_items(SettingsSceneBrightness* scene) {
    for(VarItemListContainer* container : {&scene->front_container, &scene->back_container}) {
        // The cast relies on a VarItem starting with its LVGL object.
        lv_obj_t* row = reinterpret_cast<lv_obj_t*>(container->items[0]);
        if(scene->mode == BrightnessModeManual) {
            lv_obj_remove_flag(row, LV_OBJ_FLAG_HIDDEN);
        } else {
            lv_obj_add_flag(row, LV_OBJ_FLAG_HIDDEN);
        }
    }
}

// Auto overrides the level without erasing it: with level 50, switching to Auto sends 255, and
// switching back to Manual sends 50 again.
void send_brightness(SettingsSceneBrightness* scene) {
    settings_send_custom_event(scene->app,
                               scene->mode == BrightnessModeAuto ? SETTINGS_BRIGHTNESS_AUTO : scene->brightness);
}

// Gui thread, under the gui lock, from the front list's feed: at every step and when Back ends
// the edit.
void settings_scene_brightness_mode_changed_callback(VarItem* item, void* context) {
    tavo_check(item && context);
    auto* scene = static_cast<SettingsSceneBrightness*>(context);
    scene->mode = var_item_get_value(item) == BrightnessModeAuto ? BrightnessModeAuto : BrightnessModeManual;
    show_level_items(scene);
    send_brightness(scene);
}

void settings_scene_brightness_changed_callback(VarItem* item, void* context) {
    tavo_check(item && context);
    auto* scene = static_cast<SettingsSceneBrightness*>(context);
    // The spinbox is limited to 5..100, so the value fits a byte.
    scene->brightness = static_cast<uint8_t>(var_item_get_value(item));
    send_brightness(scene);
}

// Both lists start from the same scene fields. The back list gets null callbacks, so one key step
// posts one event and not two.
void fill(VarItemListContainer* container, SettingsSceneBrightness* scene, bool with_callbacks) {
    VarItem* mode = var_item_list_add_selector(
        container->list, "Mode", nullptr, brightness_mode_names, BrightnessModesCount,
        with_callbacks ? settings_scene_brightness_mode_changed_callback : nullptr, scene);
    var_item_set_value(mode, scene->mode);
    VarItem* level =
        var_item_list_add_spinbox(container->list, "Level", "%", level_min, level_max, level_step,
                                  with_callbacks ? settings_scene_brightness_changed_callback : nullptr, scene);
    var_item_set_value(level, scene->brightness);
    container->items[0] = level;
}

void settings_scene_brightness_on_enter(void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    SettingsSceneBrightness* scene = scene_data(app);
    scene->app = app;
    // The back display's setting stands for both, because the event handler writes the same value
    // to each service.
    const uint8_t brightness = back_display_get_brightness(app->back_display);
    if(brightness == SETTINGS_BRIGHTNESS_AUTO) {
        scene->mode = BrightnessModeAuto;
        scene->brightness = level_from_auto;
    } else {
        scene->mode = BrightnessModeManual;
        scene->brightness = level_on_grid(brightness);
    }
    // The lock is held until both lists are complete: the mode callback runs under it and touches
    // the rows of both.
    gui_lock(app->gui);
    scene->front_container.list = var_item_list_alloc(app->front_scene_window);
    fill(&scene->front_container, scene, true);
    scene->back_container.list = var_item_list_alloc(app->back_scene_window);
    fill(&scene->back_container, scene, false);
    show_level_items(scene);
    gui_unlock(app->gui);
}

bool settings_scene_brightness_on_event(const SceneManagerEvent* event, void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    if(event->type == SceneManagerEventTypeBack) {
        // Takes off the location the main scene pushed, then reports Back as not consumed.
        settings_pop_location(app);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    // The callbacks of this scene post 5..100 or 255, so narrowing to a byte loses nothing.
    const uint8_t brightness = static_cast<uint8_t>(event->event);
    front_display_set_brightness(app->front_display, brightness);
    back_display_set_brightness(app->back_display, brightness);
    return true;
}

void settings_scene_brightness_on_exit(void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    SettingsSceneBrightness* scene = scene_data(app);
    // The front list's callbacks hold a pointer to the scene data, so the lists go under the lock
    // before that data is cleared.
    gui_lock(app->gui);
    var_item_list_free(scene->front_container.list);
    var_item_list_free(scene->back_container.list);
    gui_unlock(app->gui);
    *scene = {};
}

} // namespace

const Scene settings_scene_brightness = {settings_scene_brightness_on_enter, settings_scene_brightness_on_exit,
                                         settings_scene_brightness_on_event, sizeof(SettingsSceneBrightness)};
