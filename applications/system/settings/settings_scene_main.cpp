/*
 * Shows the main menu on both displays and opens the sound or brightness scene. Both menus are
 * built on entry, with the present volume and brightness beside their entries. The front menu
 * posts the chosen index to the event queue; the handler, on the application's thread, pushes the
 * location name and switches scene. On exit both menus are freed, so the texts are read afresh at
 * the next entry.
 */
#include <cstdio>

#include "settings_scene.h"
#include "tavo_crash.h"

namespace {

// These numbers are both the menu items' indexes and the values posted as custom events. The last
// one is the bound checked in the menu callback.
typedef enum : uint32_t {
    SettingsSceneMainMenuIndexSound = 0,
    SettingsSceneMainMenuIndexBrightness = 1,
    SettingsSceneMainMenuIndexDebug = 2,
    SettingsSceneMainMenuIndexesCount = 3,
} SettingsSceneMainMenuIndex;

struct SettingsSceneMain {
    Menu* front_menu;
    Menu* back_menu;
};

// Valid only while the main scene is current, since the manager returns the current scene's data
// whatever its type.
SettingsSceneMain* scene_data(SettingsApp* app) {
    return static_cast<SettingsSceneMain*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// Gui thread: the front menu decides, the back one only follows the keys.
void settings_scene_setup_menu_callback(uint32_t index, void* context) {
    tavo_check(context && index < SettingsSceneMainMenuIndexesCount);
    settings_send_custom_event(static_cast<SettingsApp*>(context), index);
}

// Eight bytes are enough for each text: the longest, such as "255%" or "Auto", takes five with its
// terminator.
struct MainTexts {
    char volume[8];
    char brightness[8];
};

MainTexts main_texts(SettingsApp* app) {
    MainTexts texts;
    // The volume is already 0..100, so the mask leaves it unchanged; it bounds the number to three
    // digits.
    snprintf(texts.volume, sizeof(texts.volume), "%u%%", settings_volume_percent(app) & 0xFFU);
    const uint8_t brightness = back_display_get_brightness(app->back_display);
    // The automatic setting is the number 255 and must be caught before formatting, or it would be
    // shown as "255%".
    if(brightness == SETTINGS_BRIGHTNESS_AUTO) {
        snprintf(texts.brightness, sizeof(texts.brightness), "Auto");
    } else {
        snprintf(texts.brightness, sizeof(texts.brightness), "%u%%", unsigned{brightness});
    }
    return texts;
}

void settings_scene_main_on_enter(void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    SettingsSceneMain* scene = scene_data(app);
    // Read before the gui lock is taken, so the calls to the audio and display services are not
    // made while holding it.
    const MainTexts texts = main_texts(app);
    // The context given with it is the app and not the scene data, so it stays valid when the
    // scene data is cleared.
    const auto callback = settings_scene_setup_menu_callback;
    gui_lock(app->gui);
    scene->front_menu = menu_alloc(app->front_scene_window);
    menu_add_item(scene->front_menu, "Sound", texts.volume, SETTINGS_IMAGES "sound_front_7x7.bin",
                  SettingsSceneMainMenuIndexSound, callback, app);
    menu_add_item(scene->front_menu, "Brightness", texts.brightness, SETTINGS_IMAGES "brightness_front_7x7.bin",
                  SettingsSceneMainMenuIndexBrightness, callback, app);
    menu_add_item(scene->front_menu, "Apps debug", nullptr, SETTINGS_IMAGES "debug_front_7x7.bin",
                  SettingsSceneMainMenuIndexDebug, callback, app);
    // The same indexes in the same order as on the front keep the two selections aligned. Callback
    // and context are null, so a press posts one event.
    scene->back_menu = menu_alloc(app->back_scene_window);
    menu_add_item(scene->back_menu, "SOUND", texts.volume, SETTINGS_IMAGES "sound_on_back_12x12.bin",
                  SettingsSceneMainMenuIndexSound, nullptr, nullptr);
    menu_add_item(scene->back_menu, "BRIGHTNESS", texts.brightness, SETTINGS_IMAGES "brightness_back_12x12.bin",
                  SettingsSceneMainMenuIndexBrightness, nullptr, nullptr);
    menu_add_item(scene->back_menu, "APPS DEBUG", nullptr, SETTINGS_IMAGES "debug_back_12x12.bin",
                  SettingsSceneMainMenuIndexDebug, nullptr, nullptr);
    // The start scene hides the bar, so it has to be shown again here.
    widget_set_visible(nav_bar_get_base(app->back_nav_bar), true);
    gui_unlock(app->gui);
}

bool settings_scene_main_on_event(const SceneManagerEvent* event, void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    // Back is left unhandled, with no location to pop: this scene pushes names for its sub-scenes
    // and none for itself.
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == SettingsSceneMainMenuIndexSound) {
        // The name pushed here is popped by the opened scene when it gets Back, so a new sub-scene
        // needs both halves.
        settings_push_location(app, "SOUND");
        scene_manager_next_scene(app->scene_manager, SettingsAppSceneIdSound);
    } else if(event->event == SettingsSceneMainMenuIndexBrightness) {
        settings_push_location(app, "BRIGHTNESS");
        scene_manager_next_scene(app->scene_manager, SettingsAppSceneIdBrightness);
    }
    return true;
}

void settings_scene_main_on_exit(void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    SettingsSceneMain* scene = scene_data(app);
    gui_lock(app->gui);
    menu_free(scene->front_menu);
    menu_free(scene->back_menu);
    gui_unlock(app->gui);
    *scene = {};
}

} // namespace

const Scene settings_scene_main = {settings_scene_main_on_enter, settings_scene_main_on_exit,
                                   settings_scene_main_on_event, sizeof(SettingsSceneMain)};
