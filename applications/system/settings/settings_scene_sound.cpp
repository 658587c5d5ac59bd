/*
 * Changes the volume with a slider on each display. Both sliders start from the audio service's
 * volume and follow the keys by themselves, but the front one alone has a callback. That callback
 * posts the new percentage from the gui thread; the handler, on the application's thread, sets the
 * volume and plays a sound file.
 */
#include "settings_scene.h"
#include "slider_view.h"
#include "tavo_crash.h"

namespace {

// These bounds serve both as the slider's range and as the check in its callback.
constexpr int32_t volume_min = 0;
constexpr int32_t volume_max = 100;
// Steps count from the starting value and not from multiples of 5: 37 goes to 42, and 98 stops at
// 100.
constexpr int32_t volume_step = 5;
constexpr uint32_t bar_gradient_start = 0x104224;
constexpr uint32_t bar_gradient_end = 0x16A34A;

struct SettingsSceneSound {
    SliderView* front_slider;
    SliderView* back_slider;
};

SettingsSceneSound* scene_data(SettingsApp* app) {
    return static_cast<SettingsSceneSound*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// Gui thread: the front slider decides, the back one only follows the keys.
void settings_scene_sound_slider_view_callback(int32_t value, void* context) {
    // The lower bound also matters for the cast below, where a negative number would turn into a
    // huge unsigned one.
    tavo_check(context && value >= volume_min && value <= volume_max);
    settings_send_custom_event(static_cast<SettingsApp*>(context), static_cast<uint32_t>(value));
}

// Called under the gui lock. The range is set before the value, because setting a value clamps it
// to the range in force.
SliderView* volume_slider(Widget* parent, int32_t volume, const char* sound_on, const char* sound_off) {
    SliderView* slider = slider_view_alloc(parent);
    slider_view_set_range(slider, volume_min, volume_max);
    slider_view_set_step(slider, volume_step);
    slider_view_set_value(slider, volume);
    slider_view_set_suffix(slider, "%");
    // The slider takes the first image whose level is not above the value, so the higher level
    // must be added first: volume 5 matches level 1, and volume 0 skips it and matches level 0. In
    // the opposite order level 0 would match every volume.
    slider_view_add_level_image(slider, 1, sound_on);
    slider_view_add_level_image(slider, 0, sound_off);
    return slider;
}

void settings_scene_sound_on_enter(void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    SettingsSceneSound* scene = scene_data(app);
    const int32_t volume = static_cast<int32_t>(settings_volume_percent(app));
    gui_lock(app->gui);
    scene->front_slider = volume_slider(app->front_scene_window, volume, SETTINGS_IMAGES "sound_on_front_7x7.bin",
                                        SETTINGS_IMAGES "sound_off_front_7x7.bin");
    slider_view_set_bar_gradient(scene->front_slider, color_hex_to_rgb(bar_gradient_start),
                                 color_hex_to_rgb(bar_gradient_end));
    // Setting the value does not call the callback, so entering the scene does not send the volume
    // back to the service.
    slider_view_set_callback(scene->front_slider, settings_scene_sound_slider_view_callback, app);
    scene->back_slider = volume_slider(app->back_scene_window, volume, SETTINGS_IMAGES "sound_on_back_12x12.bin",
                                       SETTINGS_IMAGES "sound_off_back_12x12.bin");
    gui_unlock(app->gui);
}

bool settings_scene_sound_on_event(const SceneManagerEvent* event, void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    if(event->type == SceneManagerEventTypeBack) {
        // Pairs with the location pushed by the main scene; returning false leaves Back
        // unconsumed.
        settings_pop_location(app);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    // Percent to the service's 0..1 scale: 35 becomes 0.35. The volume is set before the sound is
    // started.
    audio_set_volume(app->audio, static_cast<float>(event->event) * 0.01F);
    // A missing sound only makes the call return false.
    audio_play_file(app->audio, SETTINGS_SOUNDS "volume_change.snd");
    return true;
}

void settings_scene_sound_on_exit(void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(context);
    SettingsSceneSound* scene = scene_data(app);
    gui_lock(app->gui);
    slider_view_free(scene->front_slider);
    slider_view_free(scene->back_slider);
    gui_unlock(app->gui);
    *scene = {};
}

} // namespace

const Scene settings_scene_sound = {settings_scene_sound_on_enter, settings_scene_sound_on_exit,
                                    settings_scene_sound_on_event, sizeof(SettingsSceneSound)};
