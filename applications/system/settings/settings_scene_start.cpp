/*
 * Shows a title card on both displays and waits for a short Ok or Start. The press is caught by an
 * input callback on the gui layer, which posts an event; the handler then opens the main scene on
 * the application's thread. The callback is registered on entry and removed on exit, so it is tied
 * to the time the cards are shown.
 */
#include "settings_scene.h"
#include "snap_image.h"
#include "tavo_crash.h"

namespace {

typedef enum : uint32_t {
    SettingsStartCustomEventShortPressed = 0,
} SettingsStartCustomEvent;

struct SettingsSceneStart {
    AppTitleCard* front_card;
    AppTitleCard* back_card;
};

SettingsSceneStart* scene_data(SettingsApp* app) {
    return static_cast<SettingsSceneStart*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// Gui thread, under the gui lock.
bool settings_scene_start_input_callback(const InputEvent* event, void* context) {
    tavo_check(event && context);
    if(event->type != InputTypeShort) return false;
    // Other keys, Back included, are returned as unhandled; a short Back belongs to the
    // application's own callback on the same layer.
    if(event->key != InputKeyOk && event->key != InputKeyStart) return false;
    settings_send_custom_event(static_cast<SettingsApp*>(context), SettingsStartCustomEventShortPressed);
    return true;
}

// Called under the gui lock. The displays share the text but need images of different sizes, so
// the path is passed in.
AppTitleCard* title_card(Widget* parent, const char* image) {
    AppTitleCard* card = app_title_card_alloc(parent);
    app_title_card_set_text(card, "SETTINGS");
    app_title_card_set_image(card, image);
    return card;
}

void settings_scene_start_on_enter(void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    SettingsSceneStart* scene = scene_data(app);
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), settings_scene_start_input_callback, app);
    scene->front_card = title_card(app->front_scene_window, SETTINGS_IMAGES "settings_front_13x13.bin");
    scene->back_card = title_card(app->back_scene_window, SETTINGS_IMAGES "settings_back_18x18.bin");
    // The bar would otherwise stay above the card in the back column; the main scene makes it
    // visible again.
    widget_set_visible(nav_bar_get_base(app->back_nav_bar), false);
    gui_unlock(app->gui);
}

bool settings_scene_start_on_event(const SceneManagerEvent* event, void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    // Back does not get this far: the input queue's callback skips it while this scene is current.
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == SettingsStartCustomEventShortPressed) {
        scene_manager_next_scene(app->scene_manager, SettingsAppSceneIdMain);
    }
    return true;
}

void settings_scene_start_on_exit(void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    SettingsSceneStart* scene = scene_data(app);
    gui_lock(app->gui);
    // Must go with the scene. Left in place, an Ok press in the main menu would still post 0,
    // which that scene reads as its Sound entry.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), settings_scene_start_input_callback);
    app_title_card_free(scene->front_card);
    app_title_card_free(scene->back_card);
    gui_unlock(app->gui);
    *scene = {};
}

} // namespace

const Scene settings_scene_start = {settings_scene_start_on_enter, settings_scene_start_on_exit,
                                    settings_scene_start_on_event, sizeof(SettingsSceneStart)};
